#pragma once

#include <span>
#include <string>
#include <string_view>

#include "talvik/codec/morpheme_map.hpp"
#include "talvik/codec/morpheme_trie.hpp"

// Decoding: byte-level decoding, codes back to morphemes, the clean-up. Each
// operation comes in two forms of one name: over a host string's units
// (std::uint8_t, std::uint16_t or char32_t, one per code point; utf8.hpp's
// kernel conventions: the result is appended to `out` and raises `max_char`),
// and over UTF-8, which reads the text with each maximal ill-formed subpart as
// U+FFFD and gives the same result back as UTF-8.
namespace talvik {

// GPT-2 byte-level substitutes U+0100..U+0143 back to the characters
// U+0000..U+00FF they stand for; every other character passes unchanged.
template <class Unit>
void decode_bytes(std::span<const Unit> text, std::u32string& out, char32_t& max_char);
[[nodiscard]] std::string decode_bytes(std::string_view text);

// Byte-level decoding, code replacement through the reverse trie, clean-up.
// Immutable after construction; any number of threads may decode with one
// decoder at once.
class SarfDecoder {
 public:
  explicit SarfDecoder(const MorphemeMap& map);  // the reverse of a morpheme map

  // `out` may also be a std::u16string for 16-bit units (char16_t) when
  // decodes_narrow(), for a caller short of memory.
  template <class Unit, class Out = std::u32string>
  void decode(std::span<const Unit> text, Out& out, char32_t& max_char) const;
  [[nodiscard]] std::string decode(std::string_view text) const;

  // Whether the decoding of a text without code points past U+FFFF has none
  // either: no morpheme has one (the decoder works by code point).
  [[nodiscard]] bool decodes_narrow() const noexcept { return trie_.values_max() <= 0xFFFF; }

 private:
  MorphemeTrie trie_;
};

}  // namespace talvik
