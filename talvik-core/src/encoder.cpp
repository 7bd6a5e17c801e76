/*
 * Entry point of the encoder. encode sends text down the protected path when any protection option
 * is on and down the direct path otherwise; both normalize with the stored normalizer, then
 * replace morphemes using the trie built from the map.
 */
#include "talvik/encoder.hpp"

#include <utility>

namespace talvik {

SarfEncoder::SarfEncoder(const MorphemeMap& map, Normalizer normalizer, EncoderOptions options)
    : options_(options), normalizer_(normalizer), trie_(MorphemeTrie::forward(map)) {}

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
  // With no entries in the trie, the normalized text is already the result.
  if (trie_.entry_count() == 0) return normalized;
  return trie_.replace_longest(normalized);
}

}  // namespace talvik
