#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "talvik/codec/morpheme_map.hpp"
#include "talvik/codec/morpheme_trie.hpp"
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
// Immutable after construction; any number of threads may encode with one
// encoder at once.
//
// Each operation comes in two forms of one name: over a host string's units
// (std::uint8_t, std::uint16_t or char32_t, one per code point; utf8.hpp's
// kernel conventions: the result is appended to `out` and raises `max_char`),
// and over UTF-8, which reads the text with each maximal ill-formed subpart as
// U+FFFD (only a C++ caller passes such bytes) and gives the same result back
// as UTF-8.
class SarfEncoder {
 public:
  SarfEncoder(const MorphemeMap& map, Normalizer normalizer, EncoderOptions options = {});

  template <class Unit>
  void encode(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const;
  [[nodiscard]] std::string encode(std::string_view text) const;

  // The protected path alone: length limit, control characters, span
  // protection, normalization, replacement (between placeholders, and only
  // between emoji clusters with preserve_emoji), span restoration. Its span
  // scanners work on UTF-8, the rest over the code points of the protected
  // text, so ill-formed bytes outside the spans come out as U+FFFD while a
  // span comes back byte for byte. Fails only on the length limit; encode()
  // then gives the text as it was.
  [[nodiscard]] Result<std::string> encode_protected(std::string_view text) const;

  // The normalization step alone, exactly as encode() applies it.
  template <class Unit>
  void normalize(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const {
    normalizer_.apply_units(text, out, max_char);
  }
  [[nodiscard]] std::string normalize(std::string_view text) const { return normalizer_(text); }

  // The direct path after its first step, for a caller that has the
  // normalized text at hand anyway (the roundtrip): 32-bit units into
  // 32-bit units, or, when encodes_narrow(), 16-bit units into 16-bit units.
  template <class Char, class Out>
  void encode_normalized(std::span<const Char> normalized, Out& out, char32_t& max_char) const {
    trie_.replace_longest(normalized, out, max_char);
  }
  // Whether encode_normalized may work in 16-bit units: no code has a code
  // point past U+FFFF, and no protection is on (that path is not the trie alone).
  [[nodiscard]] bool encodes_narrow() const noexcept {
    return !options_.any_protection() && trie_.values_max() <= 0xFFFF;
  }

  [[nodiscard]] const Normalizer& normalizer() const noexcept { return normalizer_; }
  [[nodiscard]] const EncoderOptions& options() const noexcept { return options_; }
  [[nodiscard]] const MorphemeTrie& trie() const noexcept { return trie_; }

 private:
  void replace_between_emoji(std::u32string_view normalized, std::u32string& out) const;

  EncoderOptions options_;
  Normalizer normalizer_;
  MorphemeTrie trie_;
};

}  // namespace talvik
