#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvik/codec/decoder.hpp"
#include "talvik/codec/encoder.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/runtime/parallel.hpp"
#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

struct RoundtripResult {
  std::string expected;  // the normalized text
  std::string decoded;   // decode(encode(text))
  bool matches = false;  // byte-for-byte equality of the two
};

// Normalize, encode and decode one text and compare.
[[nodiscard]] RoundtripResult roundtrip(const SarfEncoder& encoder, const SarfDecoder& decoder, std::string_view text);

// The same over a host string's units (utf8.hpp's kernel conventions): appends
// the normalized text to `expected` and the decoding of the encoding to
// `decoded`, raising each one's max char; returns whether the two appended
// parts are equal.
template <class Unit>
[[nodiscard]] bool roundtrip_units(const SarfEncoder& encoder, const SarfDecoder& decoder, std::span<const Unit> text,
                                   std::u32string& expected, char32_t& expected_max, std::u32string& decoded,
                                   char32_t& decoded_max);

// A text result in 16-bit units (`narrow`) or in 32-bit units (`wide`), and
// its max char (utf8.hpp's kernel conventions).
struct UnitsResult {
  std::u32string wide;
  std::u16string narrow;
  bool is_narrow = false;
  char32_t max_char = 0;

  // Empties it and frees its memory (which assigning an empty string may keep).
  void release() noexcept {
    std::u32string().swap(wide);
    std::u16string().swap(narrow);
    is_narrow = false;
    max_char = 0;
  }
};

// roundtrip_units for a long text, with the same results: each intermediate
// text is held in 16-bit units when the text, the codes and the morphemes
// have no code point past U+FFFF, and freed as soon as it has served, which
// brings the peak memory of such a text down to about half. It allocates
// afresh where roundtrip_units reuses per-thread buffers, so texts shorter
// than kLongRoundtrip units are better served by roundtrip_units.
inline constexpr std::size_t kLongRoundtrip = std::size_t{1} << 20;
template <class Unit>
[[nodiscard]] bool roundtrip_units_long(const SarfEncoder& encoder, const SarfDecoder& decoder,
                                        std::span<const Unit> text, UnitsResult& expected, UnitsResult& decoded);

// What a batch does to each text.
enum class BatchOp : std::uint8_t { Encode, Decode, Roundtrip };

// Results of a batch chunk, one per text: their code points back to back,
// where each ends, and each one's max char (utf8.hpp's kernel conventions).
struct BatchResults {
  std::u32string points;
  std::vector<std::size_t> ends;
  std::vector<char32_t> max_chars;

  [[nodiscard]] std::size_t size() const noexcept { return ends.size(); }
  [[nodiscard]] std::u32string_view operator[](std::size_t r) const noexcept {
    const std::size_t begin = r == 0 ? 0 : ends[r - 1];
    return std::u32string_view(points).substr(begin, ends[r] - begin);
  }
  // Ends the result whose code points were just appended to `points`.
  void close(char32_t max_char) {
    ends.push_back(points.size());
    max_chars.push_back(max_char);
  }
  // Empty, keeping the memory.
  void clear() noexcept {
    points.clear();
    ends.clear();
    max_chars.clear();
  }
};

// One chunk of a batch, written by the worker that ran it and read by the
// calling thread once it is finished. The roundtrip fills all three parts
// (normalized texts in `results`), encode and decode only `results`.
struct BatchChunk {
  std::size_t first_text = 0;
  BatchResults results;
  BatchResults decoded;
  std::vector<std::uint8_t> matches;

  void clear() noexcept {
    results.clear();
    decoded.clear();
    matches.clear();
  }
};

// The codec value: the map as supplied, its encoder and its decoder. Built once,
// then only read, so any number of threads may use one codec at once. The
// encoder and decoder share the map, from which they build their byte tries
// (the UTF-8 entry points') on first use.
class SarfCodec {
 public:
  SarfCodec(MorphemeMap map, NormalizationLevel level);

  [[nodiscard]] std::string encode(std::string_view text) const { return encoder_.encode(text); }
  [[nodiscard]] std::string decode(std::string_view text) const { return decoder_.decode(text); }
  [[nodiscard]] std::string normalize(std::string_view text) const { return encoder_.normalize(text); }
  [[nodiscard]] RoundtripResult roundtrip(std::string_view text) const {
    return talvik::roundtrip(encoder_, decoder_, text);
  }

  // The single-call forms over a host string's units, one per code point
  // (std::uint8_t, std::uint16_t or char32_t); see utf8.hpp for out and max_char.
  template <class Unit>
  void encode_units(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const {
    encoder_.encode_units(text, out, max_char);
  }
  template <class Unit>
  void decode_units(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const {
    decoder_.decode_units(text, out, max_char);
  }
  template <class Unit>
  void normalize_units(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const {
    encoder_.normalize_units(text, out, max_char);
  }
  template <class Unit>
  [[nodiscard]] bool roundtrip_units(std::span<const Unit> text, std::u32string& expected, char32_t& expected_max,
                                     std::u32string& decoded, char32_t& decoded_max) const {
    return talvik::roundtrip_units(encoder_, decoder_, text, expected, expected_max, decoded, decoded_max);
  }

  template <class Unit>
  [[nodiscard]] bool roundtrip_units_long(std::span<const Unit> text, UnitsResult& expected,
                                          UnitsResult& decoded) const {
    return talvik::roundtrip_units_long(encoder_, decoder_, text, expected, decoded);
  }

  // ---- batches ----
  // A batch runs one operation per text on the thread pool (the shared pool
  // without a thread count, else a pool of that many workers for the call; 0:
  // the default count that the request carries), the calling thread working
  // too. Texts come as a host string's own fixed-width storage, without
  // surrogates. Each chunk of texts writes its results into a BatchChunk of
  // its own; `sink` is offered the finished chunks on the calling thread, in
  // order, while later chunks are still running: it takes them, leaves them
  // for a later offer, or stops the batch. Its last call has `last` set, comes
  // after every chunk has finished, and must take or stop. A pool that cannot
  // be had throws parallel::PoolFailure; an exception inside a worker is rethrown.
  using ThreadRequest = parallel::ThreadRequest;
  enum class SinkReply : std::uint8_t { Took, Later, Stop };
  using ChunkSink = parallel::FnRef<SinkReply(std::span<const BatchChunk> ready, bool last)>;
  [[nodiscard]] parallel::Outcome run_batch(BatchOp op, std::span<const utf8::CodeUnits> texts,
                                            const ThreadRequest& threads, ChunkSink sink) const;

  // One text's results appended to a batch chunk: the per-text step of run_batch.
  void batch_item(BatchOp op, const utf8::CodeUnits& text, BatchChunk& out) const;

  [[nodiscard]] const MorphemeMap& map() const noexcept { return *map_; }
  [[nodiscard]] std::size_t num_morphemes() const noexcept { return map_->size(); }
  [[nodiscard]] MapStats stats() const { return map_stats(*map_); }
  [[nodiscard]] const Normalizer& normalizer() const noexcept { return encoder_.normalizer(); }

 private:
  std::shared_ptr<const MorphemeMap> map_;
  SarfEncoder encoder_;
  SarfDecoder decoder_;
};

}  // namespace talvik
