/*
 * Encodes text by normalizing it and replacing the longest morpheme matches with their codes
 * through a forward trie. When any protection option is set, both overloads hand the text to
 * encode_protected as UTF-8; otherwise the string overload passes its code points to the span
 * overload.
 */
#include "talvik/codec/encoder.hpp"

#include <cstdint>
#include <utility>

#include "talvik/runtime/scratch.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

SarfEncoder::SarfEncoder(const MorphemeMap& map, Normalizer normalizer, EncoderOptions options)
    : options_(options), normalizer_(normalizer), trie_(MorphemeTrie::forward(map)) {}

template <class Unit>
void SarfEncoder::encode(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const {
  if (text.empty()) return;
  if (options_.any_protection()) {
    // The units are passed as UTF-8 to the string overload, whose protected result is appended to
    // out.
    utf8::apply_through_utf8(text, out, max_char, [this](std::string_view bytes) { return encode(bytes); });
    return;
  }
  // The direct path: normalize, then one pass of the trie.
  if (trie_.entry_count() == 0) {
    // A trie with no entries replaces nothing, so the normalized text is the encoding.
    normalize(text, out, max_char);
    return;
  }
  scratch::Buffer normalized;
  char32_t normalized_max = 0;
  normalize(text, normalized.text(), normalized_max);
  trie_.replace_longest(std::span<const char32_t>(normalized.text()), out, max_char);
  // A surrogate marker from normalization is carried into max_char so that it is not lost.
  if (normalized_max == utf8::kHoldsSurrogate) max_char = normalized_max;
}

std::string SarfEncoder::encode(std::string_view text) const {
  if (text.empty()) return {};
  if (options_.any_protection()) {
    // A text the protected path refuses (too long) comes back as it was.
    Result<std::string> protected_result = encode_protected(text);
    return protected_result ? std::move(*protected_result) : std::string(text);
  }
  return utf8::through_code_points(text, [this](std::span<const char32_t> points, std::u32string& out,
                                                char32_t& max_char) { encode(points, out, max_char); });
}

template void SarfEncoder::encode(std::span<const std::uint8_t>, std::u32string&, char32_t&) const;
template void SarfEncoder::encode(std::span<const std::uint16_t>, std::u32string&, char32_t&) const;
template void SarfEncoder::encode(std::span<const char32_t>, std::u32string&, char32_t&) const;

}  // namespace talvik
