#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "talvik/codec/byte_trie.hpp"
#include "talvik/codec/code_point_trie.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/runtime/error.hpp"
#include "talvik/text/normalize.hpp"

namespace talvik {

struct EncoderOptions {
  std::optional<std::size_t> max_input_length;  // protected path only, in UTF-8 bytes
  bool preserve_emoji = false;                  // protected path only
  bool protect_urls = false;
  bool protect_emails = false;
  bool protect_paths = false;
  bool strip_control_chars = true;  // protected path only

  [[nodiscard]] bool any_protection() const noexcept { return protect_urls || protect_emails || protect_paths; }
};

// Normalizes text, then replaces every morpheme of the map by its code.
// Immutable after construction (but for the byte trie's build on first use);
// encode() is safe from any number of threads.
class SarfEncoder {
 public:
  SarfEncoder(const MorphemeMap& map, Normalizer normalizer, EncoderOptions options = {});
  // Keeps the map and builds the byte trie of the UTF-8 entry points (encode,
  // encode_protected, trie) only when one of them is first used: a caller
  // that passes host strings alone never pays for it.
  SarfEncoder(std::shared_ptr<const MorphemeMap> map, Normalizer normalizer, EncoderOptions options = {});

  [[nodiscard]] std::string encode(std::string_view text) const;
  // The protected path alone: length limit, control characters, span
  // protection, normalization, replacement (between placeholders, and only
  // between emoji clusters with preserve_emoji), span restoration. Fails only on the length limit; encode()
  // then returns the text as it was.
  [[nodiscard]] Result<std::string> encode_protected(std::string_view text) const;
  // The normalization step alone, exactly as encode() applies it.
  [[nodiscard]] std::string normalize(std::string_view text) const;

  // The same two over a host string's units (utf8.hpp's kernel conventions):
  // append the result to out and raise max_char.
  template <class Unit>
  void encode_units(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const;
  template <class Unit>
  void normalize_units(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const {
    normalizer_.apply_units(text, out, max_char);
  }
  // Encodes text already normalized by this encoder (the direct path after its
  // first step); for a caller that has the normalized form at hand anyway.
  void encode_normalized(std::span<const char32_t> normalized, std::u32string& out, char32_t& max_char) const;
  // Whether encode_normalized_narrow may take a text: no code has a code
  // point past U+FFFF, and no protection is on (it works on UTF-8).
  [[nodiscard]] bool encodes_narrow() const noexcept {
    return !options_.any_protection() && code_point_trie_.values_max() <= 0xFFFF;
  }
  // encode_normalized from and into 16-bit units, for a caller short of
  // memory; only when encodes_narrow().
  void encode_normalized_narrow(std::span<const char16_t> normalized, std::u16string& out, char32_t& max_char) const {
    code_point_trie_.replace_longest(normalized, out, max_char);
  }

  [[nodiscard]] const Normalizer& normalizer() const noexcept { return normalizer_; }
  [[nodiscard]] const EncoderOptions& options() const noexcept { return options_; }
  // encode_units of a default encoder at `level` through a given forward trie,
  // for a caller that needs no encoder beyond one call.
  template <class Unit>
  static void encode_units_with(const CodePointTrie& forward, NormalizationLevel level, std::span<const Unit> text,
                                std::u32string& out, char32_t& max_char);

  [[nodiscard]] const MorphemeTrie& trie() const { return trie_.get(); }

 private:
  [[nodiscard]] std::string encode_direct(std::string_view text) const;
  [[nodiscard]] std::string replace_between_emoji(std::string_view normalized) const;

  EncoderOptions options_;
  Normalizer normalizer_;
  LazyMorphemeTrie trie_;
  CodePointTrie code_point_trie_;
};

}  // namespace talvik
