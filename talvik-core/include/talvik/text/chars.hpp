#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "talvik/text/utf8.hpp"

// Character and grapheme-cluster predicates: a handful of range tests, no tables.
namespace talvik {

[[nodiscard]] constexpr bool is_arabic(char32_t c) noexcept {
  return (c >= 0x0600 && c <= 0x06FF) ||  // Arabic
         (c >= 0x0750 && c <= 0x077F) ||  // Arabic Supplement
         (c >= 0x08A0 && c <= 0x08FF) ||  // Arabic Extended-A
         (c >= 0xFB50 && c <= 0xFDFF) ||  // Arabic Presentation Forms-A
         (c >= 0xFE70 && c <= 0xFEFF);    // Arabic Presentation Forms-B
}

enum class PuaClass : std::uint8_t { None, Basic, Supplementary };

// Plane 16 and the plane-15 noncharacters U+FFFFE/U+FFFFF are deliberately neither.
[[nodiscard]] constexpr PuaClass pua_class(char32_t c) noexcept {
  if (c >= 0xE000 && c <= 0xF8FF) return PuaClass::Basic;
  if (c >= 0xF0000 && c <= 0xFFFFD) return PuaClass::Supplementary;
  return PuaClass::None;
}

[[nodiscard]] constexpr bool is_pua(char32_t c) noexcept { return pua_class(c) != PuaClass::None; }

// ---- Arabic diacritics ----------------------------------------------------------
//
// Three ranges of marks are in use, all starting at fathatan U+064B, each
// together with the superscript alef U+0670:
// - U+064B..U+0652 (tanween, short vowels, shadda, sukun): what every
//   normalization level removes;
// - U+064B..U+0655 (also maddah, hamza above and below): the marks that the
//   decoder's clean-up joins to the letter or mark before them;
// - U+064B..U+0656 (also subscript alef): what a settings record's
//   strip_diacritics removes.

struct CodePointRange {
  char32_t first;
  char32_t last;
  [[nodiscard]] constexpr bool contains(char32_t c) const noexcept { return c >= first && c <= last; }
};

inline constexpr CodePointRange kLevelMarks{0x064B, 0x0652};
inline constexpr CodePointRange kJoiningMarks{0x064B, 0x0655};
inline constexpr CodePointRange kStrippedDiacritics{0x064B, 0x0656};
inline constexpr char32_t kSuperscriptAlef = 0x0670;

[[nodiscard]] constexpr bool is_level_mark(char32_t c) noexcept {
  return kLevelMarks.contains(c) || c == kSuperscriptAlef;
}
[[nodiscard]] constexpr bool is_joining_mark(char32_t c) noexcept {
  return kJoiningMarks.contains(c) || c == kSuperscriptAlef;
}
[[nodiscard]] constexpr bool is_stripped_diacritic(char32_t c) noexcept {
  return kStrippedDiacritics.contains(c) || c == kSuperscriptAlef;
}

// ---- emoji -----------------------------------------------------------------------

[[nodiscard]] constexpr bool is_emoji_code_point(char32_t c) noexcept {
  return (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F680 && c <= 0x1F6FF) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x1FA00 && c <= 0x1FA6F) ||
         (c >= 0x1FA70 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x26FF) ||
         (c >= 0x2700 && c <= 0x27BF);
}

[[nodiscard]] constexpr bool is_skin_tone_modifier(char32_t c) noexcept { return c >= 0x1F3FB && c <= 0x1F3FF; }

[[nodiscard]] constexpr bool is_regional_indicator(char32_t c) noexcept { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Whether one extended grapheme cluster counts as an emoji: a lone emoji, any
// joiner sequence, anything carrying a skin tone, a flag (exactly two
// regional indicators), or an emoji followed by a variation selector.
[[nodiscard]] constexpr bool is_emoji_cluster(std::u32string_view cluster) noexcept {
  const std::size_t n = cluster.size();
  if (n == 0) return false;
  if (n == 1 && is_emoji_code_point(cluster[0])) return true;
  for (const char32_t c : cluster) {
    if (c == 0x200D || is_skin_tone_modifier(c)) return true;
  }
  if (n == 1) return false;
  if (n == 2 && is_regional_indicator(cluster[0]) && is_regional_indicator(cluster[1])) return true;
  return is_emoji_code_point(cluster[0]) && (cluster[1] == 0xFE0E || cluster[1] == 0xFE0F);
}

}  // namespace talvik
