#include "talvik/codec/encoder.hpp"

#include <cstdint>
#include <utility>

#include "talvik/runtime/scratch.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

SarfEncoder::SarfEncoder(const MorphemeMap& map, Normalizer normalizer, EncoderOptions options)
    : options_(options),
      normalizer_(normalizer),
      trie_(MorphemeTrie::forward(map)),
      code_point_trie_(CodePointTrie::forward(map)) {}

SarfEncoder::SarfEncoder(std::shared_ptr<const MorphemeMap> map, Normalizer normalizer, EncoderOptions options)
    : options_(options),
      normalizer_(normalizer),
      trie_(map, LazyMorphemeTrie::Side::Forward),
      code_point_trie_(CodePointTrie::forward(*map)) {}

std::string SarfEncoder::normalize(std::string_view text) const { return normalizer_(text); }

std::string SarfEncoder::encode(std::string_view text) const {
  if (text.empty()) return {};
  if (options_.any_protection()) {
    // A text the protected path refuses (too long) comes back as it was.
    Result<std::string> protected_result = encode_protected(text);
    return protected_result ? std::move(*protected_result) : std::string(text);
  }
  return encode_direct(text);
}

std::string SarfEncoder::encode_direct(std::string_view text) const {
  std::string normalized = normalize(text);
  if (code_point_trie_.entry_count() == 0) return normalized;
  return trie().replace_longest(normalized);
}

namespace {

// The direct path over units: normalize, then one pass of the trie.
template <class Unit>
void encode_direct_units(const Normalizer& normalizer, const CodePointTrie& trie, std::span<const Unit> text,
                         std::u32string& out, char32_t& max_char) {
  if (trie.entry_count() == 0) {
    normalizer.apply_units(text, out, max_char);
    return;
  }
  scratch::Buffer normalized;
  char32_t normalized_max = 0;
  normalizer.apply_units(text, normalized.text(), normalized_max);
  trie.replace_longest(std::span<const char32_t>(normalized.text()), out, max_char);
  if (normalized_max == utf8::kHoldsSurrogate) max_char = normalized_max;
}

}  // namespace

template <class Unit>
void SarfEncoder::encode_units(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const {
  if (text.empty()) return;
  if (options_.any_protection()) {
    // The protected path works on UTF-8.
    utf8::apply_through_utf8(text, out, max_char, [this](std::string_view bytes) { return encode(bytes); });
    return;
  }
  encode_direct_units(normalizer_, code_point_trie_, text, out, max_char);
}

template <class Unit>
void SarfEncoder::encode_units_with(const CodePointTrie& forward, NormalizationLevel level, std::span<const Unit> text,
                                    std::u32string& out, char32_t& max_char) {
  encode_direct_units(Normalizer(level), forward, text, out, max_char);
}

void SarfEncoder::encode_normalized(std::span<const char32_t> normalized, std::u32string& out,
                                    char32_t& max_char) const {
  code_point_trie_.replace_longest(normalized, out, max_char);
}

template void SarfEncoder::encode_units_with(const CodePointTrie&, NormalizationLevel, std::span<const std::uint8_t>,
                                             std::u32string&, char32_t&);
template void SarfEncoder::encode_units_with(const CodePointTrie&, NormalizationLevel, std::span<const std::uint16_t>,
                                             std::u32string&, char32_t&);
template void SarfEncoder::encode_units_with(const CodePointTrie&, NormalizationLevel, std::span<const char32_t>,
                                             std::u32string&, char32_t&);
template void SarfEncoder::encode_units(std::span<const std::uint8_t>, std::u32string&, char32_t&) const;
template void SarfEncoder::encode_units(std::span<const std::uint16_t>, std::u32string&, char32_t&) const;
template void SarfEncoder::encode_units(std::span<const char32_t>, std::u32string&, char32_t&) const;

}  // namespace talvik
