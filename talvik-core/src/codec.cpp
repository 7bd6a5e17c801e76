/*
 * Checks that decoding an encoded text gives back the text as the encoder normalizes it, either
 * for one UTF-8 string or for fixed-width code units appended to caller-owned buffers. It also
 * runs encode, decode and that check over batches. Each batch text becomes UTF-8 and goes to the
 * single-text methods on worker threads through parallel::run. Each worker writes only its own
 * result slot. A failed run yields its error instead of any results.
 */
#include "talvik/codec.hpp"

#include <utility>

#include "talvik/scratch.hpp"
#include "talvik/parallel.hpp"

namespace talvik {

// The reference is normalize(text), not the raw text, so characters that the normalizer removes or
// changes never count as a mismatch.
RoundtripResult roundtrip(const SarfEncoder& encoder, const SarfDecoder& decoder, std::string_view text) {
  RoundtripResult r;
  r.expected = encoder.normalize(text);
  r.decoded = decoder.decode(encoder.encode(text));
  r.matches = r.expected == r.decoded;
  return r;
}

template <class Unit>
bool roundtrip_units(const SarfEncoder& encoder, const SarfDecoder& decoder, std::span<const Unit> text,
                     std::u32string& expected, char32_t& expected_max, std::u32string& decoded,
                     char32_t& decoded_max) {
  // Both strings may already hold earlier output, so only what this call appends is compared.
  const std::size_t expected_start = expected.size();
  const std::size_t decoded_start = decoded.size();
  encoder.normalize_units(text, expected, expected_max);
  scratch::Buffer encoded;
  char32_t encoded_max = 0;
  if (encoder.options().any_protection()) {
    encoder.encode_units(text, encoded.text(), encoded_max);
  } else {
    // The direct path normalizes first, exactly as above: start from that.
    encoder.encode_normalized(std::u32string_view(expected).substr(expected_start), encoded.text(), encoded_max);
  }
  // The encoded code points live only in the scratch buffer, and their maximum is never reported
  // to the caller.
  decoder.decode_units(std::span<const char32_t>(encoded.text()), decoded, decoded_max);
  return std::u32string_view(expected).substr(expected_start) == std::u32string_view(decoded).substr(decoded_start);
}

// Explicit instantiations, one for each unit width: 1-, 2- and 4-byte code units.
template bool roundtrip_units(const SarfEncoder&, const SarfDecoder&, std::span<const std::uint8_t>, std::u32string&,
                              char32_t&, std::u32string&, char32_t&);
template bool roundtrip_units(const SarfEncoder&, const SarfDecoder&, std::span<const std::uint16_t>,
                              std::u32string&, char32_t&, std::u32string&, char32_t&);
template bool roundtrip_units(const SarfEncoder&, const SarfDecoder&, std::span<const char32_t>, std::u32string&,
                              char32_t&, std::u32string&, char32_t&);

SarfCodec::SarfCodec(MorphemeMap map, NormalizationLevel level)
    : map_(std::move(map)), encoder_(map_, Normalizer(level)), decoder_(map_) {}

namespace {

// The UTF-8 of one fixed-width text: a view of it when it is ASCII already.
std::string_view utf8_of(const utf8::CodeUnits& text, std::string& buffer) {
  // Only 1-byte units can already be UTF-8, and only when every byte is ASCII. For example,
  // width-1 "café" holds é as byte E9, which is re-encoded into `buffer` as C3 A9.
  if (text.width == 1) {
    const std::string_view bytes(static_cast<const char*>(text.data), text.length);
    if (utf8::is_ascii(bytes)) return bytes;
  }
  utf8::append_utf8(buffer, text);
  return buffer;
}

// Results are written straight into their final slots; workers never share one.
template <class T, class Op>
SarfCodec::Batch<T> map_texts(std::span<const utf8::CodeUnits> texts, const SarfCodec::ThreadRequest& threads,
                              Op op) {
  std::vector<T> out(texts.size());
  auto done = parallel::run(threads, texts.size(), [&](std::size_t i) {
    // The buffer is local to each index, so a view into it is valid only until op returns.
    std::string buffer;
    out[i] = op(utf8_of(texts[i], buffer));
  });
  // On failure, any results already filled in are dropped and only the error is returned.
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

SarfCodec::Batch<utf8::WideText> SarfCodec::encode_batch(std::span<const utf8::CodeUnits> texts,
                                                         const ThreadRequest& threads) const {
  return map_texts<WideText>(texts, threads, [this](std::string_view t) { return utf8::to_wide(encode(t)); });
}

SarfCodec::Batch<utf8::WideText> SarfCodec::decode_batch(std::span<const utf8::CodeUnits> texts,
                                                         const ThreadRequest& threads) const {
  return map_texts<WideText>(texts, threads, [this](std::string_view t) { return utf8::to_wide(decode(t)); });
}

SarfCodec::Batch<SarfCodec::WideRoundtrip> SarfCodec::roundtrip_batch(std::span<const utf8::CodeUnits> texts,
                                                                      const ThreadRequest& threads) const {
  return map_texts<WideRoundtrip>(texts, threads, [this](std::string_view t) {
    const RoundtripResult r = roundtrip(t);
    return WideRoundtrip{utf8::to_wide(r.expected), utf8::to_wide(r.decoded), r.matches};
  });
}

}  // namespace talvik
