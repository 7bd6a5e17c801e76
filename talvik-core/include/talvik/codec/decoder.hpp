#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "talvik/codec/byte_trie.hpp"
#include "talvik/codec/code_point_trie.hpp"
#include "talvik/codec/morpheme_map.hpp"

namespace talvik {

// GPT-2 byte-level substitutes U+0100..U+0143 back to the characters U+0000..U+00FF
// they stand for; every other character passes unchanged.
[[nodiscard]] std::string decode_bytes(std::string_view text);
// The same over a host string's units (utf8.hpp's kernel conventions).
template <class Unit>
void decode_bytes_units(std::span<const Unit> text, std::u32string& out, char32_t& max_char);

// The spacing and punctuation clean-up that ends every decoding: the eight
// rules and two trims, applied in place (every rule only removes characters).
void postprocess_in_place(std::string& text);
[[nodiscard]] std::string postprocess(std::string text);

// The same clean-up over code points: compacts text[0, n) in place and returns
// the new length. Gives exactly the code points of postprocess on the UTF-8 form.
[[nodiscard]] std::size_t postprocess_code_points(char32_t* text, std::size_t n) noexcept;
[[nodiscard]] std::size_t postprocess_code_points(char16_t* text, std::size_t n) noexcept;

// Byte-level decoding, code replacement through the reverse trie, post-processing.
// Immutable after construction (but for the byte trie's build on first use);
// decode() is safe from any number of threads.
class SarfDecoder {
 public:
  explicit SarfDecoder(const MorphemeMap& map);  // reverse of a morpheme map
  // The same, keeping the map and building the byte trie of the UTF-8 entry
  // points (decode, trie) only when one of them is first used.
  explicit SarfDecoder(std::shared_ptr<const MorphemeMap> map);
  explicit SarfDecoder(MorphemeTrie reverse);  // a prepared (code -> morpheme) trie

  [[nodiscard]] std::string decode(std::string_view text) const;
  // decode() over a host string's units (utf8.hpp's kernel conventions):
  // appends the result to out and raises max_char.
  template <class Unit>
  void decode_units(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const;
  // Whether the decoding of a text without code points past U+FFFF has none
  // either (no morpheme has one, and the decoder works by code point), so
  // that decode_units_narrow may take it.
  [[nodiscard]] bool decodes_narrow() const noexcept;
  // decode_units from and into 16-bit units, for a caller short of memory;
  // only when decodes_narrow().
  void decode_units_narrow(std::span<const char16_t> text, std::u16string& out, char32_t& max_char) const;
  // decode_units through a given reverse trie, for a caller that needs no decoder beyond one call.
  template <class Unit>
  static void decode_units_with(const CodePointTrie& reverse, std::span<const Unit> text, std::u32string& out,
                                char32_t& max_char);

  [[nodiscard]] const MorphemeTrie& trie() const { return trie_.get(); }

 private:
  // Unset when built from a prepared byte trie (and so without code_point_trie_):
  // host strings are then decoded through UTF-8.
  bool by_code_point_ = true;
  LazyMorphemeTrie trie_;
  CodePointTrie code_point_trie_;
};

}  // namespace talvik
