#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvik/codec/decoder.hpp"
#include "talvik/codec/encoder.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/runtime/parallel.hpp"
#include "talvik/runtime/scratch.hpp"
#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

// The roundtrip check over UTF-8: the normalized text, decode(encode(text)),
// and whether the two are equal byte for byte.
struct RoundtripResult {
  std::string expected;
  std::string decoded;
  bool matches = false;
};

// A text result in 32-bit units (`wide`, memory of the calling thread's
// per-thread buffers, so it belongs to that thread) or, when `is_narrow`, in
// 16-bit units (`narrow`), and its max char (utf8.hpp's kernel conventions).
struct UnitsResult {
  scratch::Buffer wide;
  std::u16string narrow;
  bool is_narrow = false;
  char32_t max_char = 0;

  // Empties it; memory beyond what the per-thread buffers keep is freed at once.
  void release() noexcept {
    wide.clear();
    std::u16string().swap(narrow);
    is_narrow = false;
    max_char = 0;
  }
};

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

// The codec value: the map as supplied, its encoder and its decoder. Built
// once, then only read, so any number of threads may use one codec at once.
//
// Each text operation comes in two forms of one name, as the encoder's and
// the decoder's do: over a host string's units (std::uint8_t, std::uint16_t or
// char32_t, one per code point; utf8.hpp's kernel conventions) and over UTF-8.
class SarfCodec {
 public:
  SarfCodec(MorphemeMap map, NormalizationLevel level);

  template <class Unit>
  void encode(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const {
    encoder_.encode(text, out, max_char);
  }
  [[nodiscard]] std::string encode(std::string_view text) const { return encoder_.encode(text); }

  template <class Unit>
  void decode(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const {
    decoder_.decode(text, out, max_char);
  }
  [[nodiscard]] std::string decode(std::string_view text) const { return decoder_.decode(text); }

  template <class Unit>
  void normalize(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const {
    encoder_.normalize(text, out, max_char);
  }
  [[nodiscard]] std::string normalize(std::string_view text) const { return encoder_.normalize(text); }

  // The roundtrip check: `expected` becomes the normalized text, `decoded`
  // the decoding of the text's encoding; returns whether the two are equal. A
  // text of a million code points or more holds each intermediate text in
  // 16-bit units where the text, the codes and the morphemes allow, and frees
  // each as soon as it has served, which brings its peak memory down to about
  // half.
  template <class Unit>
  [[nodiscard]] bool roundtrip(std::span<const Unit> text, UnitsResult& expected, UnitsResult& decoded) const;
  [[nodiscard]] RoundtripResult roundtrip(std::string_view text) const;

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

  [[nodiscard]] const MorphemeMap& map() const noexcept { return map_; }
  [[nodiscard]] std::size_t num_morphemes() const noexcept { return map_.size(); }
  [[nodiscard]] MapStats stats() const { return map_stats(map_); }
  [[nodiscard]] const Normalizer& normalizer() const noexcept { return encoder_.normalizer(); }

 private:
  MorphemeMap map_;
  SarfEncoder encoder_;
  SarfDecoder decoder_;
};

// The one-shot codec of the module-level encode(text, morf_map) and
// decode(text, morf_map): the encoding side of a codec built from `map` at the
// medium level, or its decoding side, for this one call; nothing is kept.
template <class Unit>
void encode_once(const MorphemeMap& map, std::span<const Unit> text, std::u32string& out, char32_t& max_char);
template <class Unit>
void decode_once(const MorphemeMap& map, std::span<const Unit> text, std::u32string& out, char32_t& max_char);

}  // namespace talvik
