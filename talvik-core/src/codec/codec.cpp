#include "talvik/codec/codec.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "talvik/runtime/parallel.hpp"
#include "talvik/runtime/scratch.hpp"

namespace talvik {

namespace {

// The calling thread's per-thread buffers serve texts up to this many code
// points; a longer one takes the roundtrip that frees each text early.
constexpr std::size_t kLongRoundtrip = std::size_t{1} << 20;

// The encoding and the decoding of a roundtrip, given the normalized text.
template <class Unit>
void encode_decode(const SarfEncoder& encoder, const SarfDecoder& decoder, std::span<const Unit> text,
                   std::u32string_view normalized, std::u32string& decoded, char32_t& decoded_max) {
  scratch::Buffer encoded;
  char32_t encoded_max = 0;
  if (encoder.options().any_protection()) {
    encoder.encode(text, encoded.text(), encoded_max);
  } else {
    // The direct path normalizes first, exactly as the caller did: start from that.
    encoder.encode_normalized(std::span<const char32_t>(normalized), encoded.text(), encoded_max);
  }
  decoder.decode(std::span<const char32_t>(encoded.text()), decoded, decoded_max);
}

// The roundtrip appended to `expected` and `decoded`, raising each one's max
// char; returns whether the two appended parts are equal.
template <class Unit>
bool roundtrip_into(const SarfEncoder& encoder, const SarfDecoder& decoder, std::span<const Unit> text,
                    std::u32string& expected, char32_t& expected_max, std::u32string& decoded, char32_t& decoded_max) {
  const std::size_t expected_start = expected.size();
  const std::size_t decoded_start = decoded.size();
  encoder.normalize(text, expected, expected_max);
  const std::u32string_view normalized = std::u32string_view(expected).substr(expected_start);
  encode_decode(encoder, decoder, text, normalized, decoded, decoded_max);
  return normalized == std::u32string_view(decoded).substr(decoded_start);
}

// The rest of a long roundtrip in 16-bit units, once expected.wide holds the
// normalized text, none of whose code points passes U+FFFF.
void encode_decode_narrow(const SarfEncoder& encoder, const SarfDecoder& decoder, UnitsResult& expected,
                          UnitsResult& decoded) {
  std::u16string& normalized = expected.narrow;
  std::u32string& wide = expected.wide.text();
  // (The size as captured: see utf8::grow_uninitialized.)
  const std::size_t n = wide.size();
  normalized.resize_and_overwrite(n, [&](char16_t* w, std::size_t) noexcept {
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<char16_t>(wide[i]);
    return n;
  });
  std::u32string().swap(wide);
  expected.is_narrow = true;
  std::u16string encoded;
  char32_t encoded_max = 0;
  encoder.encode_normalized(std::span<const char16_t>(normalized), encoded, encoded_max);
  // Room the decoding will not outgrow unless it is much longer than the
  // normalized text: memory reserved but never written costs nothing, while
  // growing would copy the whole decoding.
  decoded.narrow.reserve(2 * normalized.size() + 64);
  decoder.decode(std::span<const char16_t>(encoded), decoded.narrow, decoded.max_char);
  decoded.is_narrow = true;
}

template <class Unit>
bool roundtrip_long(const SarfEncoder& encoder, const SarfDecoder& decoder, std::span<const Unit> text,
                    UnitsResult& expected, UnitsResult& decoded) {
  encoder.normalize(text, expected.wide.text(), expected.max_char);
  if (expected.max_char <= 0xFFFF && encoder.encodes_narrow() && decoder.decodes_narrow()) {
    encode_decode_narrow(encoder, decoder, expected, decoded);
    return expected.narrow == decoded.narrow;
  }
  encode_decode(encoder, decoder, text, expected.wide.text(), decoded.wide.text(), decoded.max_char);
  return expected.wide.text() == decoded.wide.text();
}

}  // namespace

template <class Unit>
bool SarfCodec::roundtrip(std::span<const Unit> text, UnitsResult& expected, UnitsResult& decoded) const {
  expected.release();
  decoded.release();
  if (text.size() >= kLongRoundtrip) return roundtrip_long(encoder_, decoder_, text, expected, decoded);
  return roundtrip_into(encoder_, decoder_, text, expected.wide.text(), expected.max_char, decoded.wide.text(),
                        decoded.max_char);
}

RoundtripResult SarfCodec::roundtrip(std::string_view text) const {
  RoundtripResult r;
  r.expected = normalize(text);
  r.decoded = decode(encode(text));
  r.matches = r.expected == r.decoded;
  return r;
}

template bool SarfCodec::roundtrip(std::span<const std::uint8_t>, UnitsResult&, UnitsResult&) const;
template bool SarfCodec::roundtrip(std::span<const std::uint16_t>, UnitsResult&, UnitsResult&) const;
template bool SarfCodec::roundtrip(std::span<const char32_t>, UnitsResult&, UnitsResult&) const;

SarfCodec::SarfCodec(MorphemeMap map, NormalizationLevel level)
    : map_(std::move(map)), encoder_(map_, Normalizer(level)), decoder_(map_) {}

template <class Unit>
void encode_once(const MorphemeMap& map, std::span<const Unit> text, std::u32string& out, char32_t& max_char) {
  SarfEncoder(map, Normalizer(NormalizationLevel::Medium)).encode(text, out, max_char);
}

template <class Unit>
void decode_once(const MorphemeMap& map, std::span<const Unit> text, std::u32string& out, char32_t& max_char) {
  SarfDecoder(map).decode(text, out, max_char);
}

template void encode_once(const MorphemeMap&, std::span<const std::uint8_t>, std::u32string&, char32_t&);
template void encode_once(const MorphemeMap&, std::span<const std::uint16_t>, std::u32string&, char32_t&);
template void encode_once(const MorphemeMap&, std::span<const char32_t>, std::u32string&, char32_t&);
template void decode_once(const MorphemeMap&, std::span<const std::uint8_t>, std::u32string&, char32_t&);
template void decode_once(const MorphemeMap&, std::span<const std::uint16_t>, std::u32string&, char32_t&);
template void decode_once(const MorphemeMap&, std::span<const char32_t>, std::u32string&, char32_t&);

// ---- batches ------------------------------------------------------------------

namespace {

// Calls f with a text's units as a span of its own width.
template <class F>
void with_units(const utf8::CodeUnits& text, F&& f) {
  switch (text.width) {
    case 1: f(std::span(static_cast<const std::uint8_t*>(text.data), text.length)); return;
    case 2: f(std::span(static_cast<const std::uint16_t*>(text.data), text.length)); return;
    default: f(std::span(static_cast<const char32_t*>(text.data), text.length)); return;
  }
}

// The calling thread makes results and lets signal handlers run between its
// chunks, so a chunk of long texts is cut short: at most about this many
// characters, a few milliseconds of work.
constexpr std::size_t kCharsPerChunk = std::size_t{1} << 17;

parallel::Chunking chunking_for_texts(const parallel::ThreadRequest& threads, std::span<const utf8::CodeUnits> texts) {
  parallel::Chunking chunking = parallel::chunking_for(threads, texts.size());
  std::size_t chars = 0;
  for (const utf8::CodeUnits& text : texts) chars += text.length;
  if (chars > 0) {
    const std::size_t per_text = std::max<std::size_t>(1, chars / texts.size());
    chunking.size = std::clamp<std::size_t>(kCharsPerChunk / per_text, 1, chunking.size);
  }
  return chunking;
}

}  // namespace

void SarfCodec::batch_item(BatchOp op, const utf8::CodeUnits& text, BatchChunk& out) const {
  with_units(text, [&](auto units) {
    char32_t max_char = 0;
    switch (op) {
      case BatchOp::Encode:
        encode(units, out.results.points, max_char);
        out.results.close(max_char);
        return;
      case BatchOp::Decode:
        decode(units, out.results.points, max_char);
        out.results.close(max_char);
        return;
      case BatchOp::Roundtrip: {
        char32_t decoded_max = 0;
        const bool same =
            roundtrip_into(encoder_, decoder_, units, out.results.points, max_char, out.decoded.points, decoded_max);
        out.results.close(max_char);
        out.decoded.close(decoded_max);
        out.matches.push_back(same ? 1 : 0);
        return;
      }
    }
  });
}

parallel::Outcome SarfCodec::run_batch(BatchOp op, std::span<const utf8::CodeUnits> texts,
                                       const ThreadRequest& threads, ChunkSink sink) const {
  const parallel::Chunking chunking = chunking_for_texts(threads, texts);
  std::vector<BatchChunk> chunks(chunking.count());
  // The memory of chunks the sink has taken serves later chunks: fresh memory
  // for each would cost page faults and copies as it grows.
  std::mutex spare_mutex;
  std::vector<BatchChunk> spares;
  constexpr std::size_t kMaxSpares = 4;

  const auto work = [&](std::size_t k) {
    BatchChunk& chunk = chunks[k];
    {
      const std::lock_guard lock(spare_mutex);
      if (!spares.empty()) {
        chunk = std::move(spares.back());
        spares.pop_back();
      }
    }
    const std::size_t first = chunking.begin(k);
    const std::size_t last = chunking.end(k);
    std::size_t chars = 0;
    for (std::size_t i = first; i < last; ++i) chars += texts[i].length;
    chunk.first_text = first;
    const auto reserve = [&](BatchResults& r) {
      r.points.reserve(chars);  // most results are no longer than their text
      r.ends.reserve(last - first);
      r.max_chars.reserve(last - first);
    };
    reserve(chunk.results);
    if (op == BatchOp::Roundtrip) {
      reserve(chunk.decoded);
      chunk.matches.reserve(last - first);
    }
    for (std::size_t i = first; i < last; ++i) batch_item(op, texts[i], chunk);
  };

  std::size_t taken = 0;
  const auto progress = [&](std::size_t finished) {
    const std::span<const BatchChunk> ready(chunks.data() + taken, finished - taken);
    const SinkReply reply = sink(ready, finished == chunks.size());
    if (reply == SinkReply::Later) return true;
    for (; taken < finished; ++taken) {
      BatchChunk done = std::exchange(chunks[taken], BatchChunk{});
      done.clear();
      const std::lock_guard lock(spare_mutex);
      if (spares.size() < kMaxSpares) spares.push_back(std::move(done));
    }
    return reply == SinkReply::Took;
  };
  return parallel::run(threads, chunking, work, progress);
}

}  // namespace talvik
