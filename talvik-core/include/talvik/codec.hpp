#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvik/decoder.hpp"
#include "talvik/encoder.hpp"
#include "talvik/morpheme.hpp"
#include "talvik/normalize.hpp"
#include "talvik/parallel.hpp"
#include "talvik/utf8.hpp"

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

// The codec value: the map as supplied, its encoder and its decoder. Built once,
// then only read, so any number of threads may use one codec at once.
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

  // The batch forms run one operation per text on the thread pool: the shared
  // pool without a thread count, else a pool of that many workers built for
  // the call (0: the default count that the request carries). Texts come and
  // go as fixed-width code points (a host string's own storage, without
  // surrogates), so that the conversion to and from UTF-8 runs on the workers
  // as well. Result i belongs to text i. The error is a pool that could not
  // be built; an exception inside a worker is rethrown.
  using ThreadRequest = parallel::ThreadRequest;
  using WideText = utf8::WideText;
  struct WideRoundtrip {
    WideText expected;
    WideText decoded;
    bool matches = false;
  };
  template <class T>
  using Batch = std::expected<std::vector<T>, std::string>;
  [[nodiscard]] Batch<WideText> encode_batch(std::span<const utf8::CodeUnits> texts,
                                             const ThreadRequest& threads) const;
  [[nodiscard]] Batch<WideText> decode_batch(std::span<const utf8::CodeUnits> texts,
                                             const ThreadRequest& threads) const;
  [[nodiscard]] Batch<WideRoundtrip> roundtrip_batch(std::span<const utf8::CodeUnits> texts,
                                                     const ThreadRequest& threads) const;

  [[nodiscard]] const MorphemeMap& map() const noexcept { return map_; }
  [[nodiscard]] std::size_t num_morphemes() const noexcept { return map_.size(); }
  [[nodiscard]] MapStats stats() const { return map_stats(map_); }
  [[nodiscard]] const Normalizer& normalizer() const noexcept { return encoder_.normalizer(); }

 private:
  MorphemeMap map_;
  SarfEncoder encoder_;
  SarfDecoder decoder_;
};

}  // namespace talvik
