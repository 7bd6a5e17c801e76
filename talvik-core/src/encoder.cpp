#include "talvik/encoder.hpp"

namespace talvik {

SarfEncoder::SarfEncoder(const MorphemeMap& map, Normalizer normalizer, EncoderOptions options)
    : options_(options), normalizer_(normalizer), trie_(MorphemeTrie::forward(map)) {}

std::string SarfEncoder::normalize(std::string_view text) const { return normalizer_(text); }

std::string SarfEncoder::encode(std::string_view text) const {
  if (text.empty()) return {};
  // The protected path (span protection, length limit, emoji runs) plugs in here
  // for encoders with a protection switch on; none is built yet.
  return encode_direct(text);
}

std::string SarfEncoder::encode_direct(std::string_view text) const {
  std::string normalized = normalize(text);
  if (trie_.entry_count() == 0) return normalized;
  return trie_.replace_longest(normalized);
}

}  // namespace talvik
