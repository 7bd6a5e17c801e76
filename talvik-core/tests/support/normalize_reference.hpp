#pragma once

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/support.hpp"
#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"

// The three normalizations written out as plainly as their definitions read,
// over code points: the references the kernels are compared with. A surrogate
// stands for an ill-formed byte (or a host string's lone surrogate); no rule
// matches one, and no Unicode form composes across one.
namespace support::reference {

using talvik::NormalizationLevel;
using talvik::NormalizationSettings;

template <class Pred>
void remove_all(std::u32string& text, Pred pred) {
  std::erase_if(text, pred);
}

inline void replace_all(std::u32string& text, char32_t from, char32_t to) { std::replace(text.begin(), text.end(), from, to); }

// The level's eight steps, each a pass over the whole text, in order.
[[nodiscard]] inline std::u32string by_level(std::u32string text, NormalizationLevel level) {
  remove_all(text, [](char32_t c) { return (c >= 0x064B && c <= 0x0652) || c == 0x0670; });
  remove_all(text, [](char32_t c) { return c == 0x0640; });
  remove_all(text, [](char32_t c) {
    return (c >= 0x200B && c <= 0x200D) || c == 0xFEFF || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  });
  replace_all(text, 0x0623, 0x0627);
  replace_all(text, 0x0625, 0x0627);
  replace_all(text, 0x0622, 0x0627);
  replace_all(text, 0x0649, 0x064A);
  for (char32_t k = 0; k <= 9; ++k) replace_all(text, 0x0660 + k, U'0' + k);
  if (level != NormalizationLevel::Light) {
    replace_all(text, 0x0624, 0x0648);
    replace_all(text, 0x0626, 0x064A);
    replace_all(text, 0x0671, 0x0627);
  }
  if (level == NormalizationLevel::Aggressive) replace_all(text, 0x0629, 0x0647);
  return text;
}

// The per-character rules, one code point at a time.
[[nodiscard]] inline std::u32string by_chars(std::u32string_view text, const NormalizationSettings& s) {
  const unsigned zw = std::min<unsigned>(s.zero_width_mode, 2);
  const unsigned cc = std::min<unsigned>(s.control_char_mode, 2);
  std::u32string out;
  for (const char32_t c : text) {
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF) {
      if (zw == 2 || (zw == 1 && c == 0x200D)) out += c;
      continue;
    }
    if ((c <= 0x1F && c != 0x09 && c != 0x0A && c != 0x0D) || (c >= 0x7F && c <= 0x9F) ||
        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
      if (cc == 0) out += c;
      if (cc == 2) out += U' ';
      continue;
    }
    if (s.remove_tatweel && c == 0x0640) continue;
    if (s.strip_diacritics && ((c >= 0x064B && c <= 0x0656) || c == 0x0670)) continue;
    char32_t m = c;
    if (s.normalize_alef && (c == 0x0623 || c == 0x0625 || c == 0x0622 || c == 0x0671)) {
      m = 0x0627;
    } else if (s.normalize_taa_marbouta && c == 0x0629) {
      m = 0x0647;
    } else if (s.normalize_alef_maqsura && c == 0x0649) {
      m = 0x064A;
    } else if (s.normalize_digits && c >= 0x0660 && c <= 0x0669) {
      m = U'0' + (c - 0x0660);
    } else if (s.normalize_apostrophes &&
               (c == 0x2019 || c == 0x2018 || c == 0x201B || c == 0x02BC || c == 0x02BB || c == 0xFF07)) {
      m = U'\'';
    } else if (s.normalize_dashes &&
               ((c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0xFE58 || c == 0xFE63 || c == 0xFF0D)) {
      m = U'-';
    } else if (s.normalize_decimal_separator && c == 0x066B) {
      m = U'.';
    }
    out += m;
  }
  return out;
}

// Form C (form 1) or Form KC (2 and above) as utf8proc defines them, applied to
// each run between surrogates.
[[nodiscard]] inline std::u32string in_form(std::u32string_view text, unsigned form) {
  const auto options =
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | (form >= 2 ? UTF8PROC_COMPAT : 0));
  std::u32string out;
  std::u32string run;
  const auto flush = [&] {
    const std::string bytes = utf8_of(run);
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                                              static_cast<utf8proc_ssize_t>(bytes.size()), &mapped, options);
    out += points_of(std::string_view(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(len)));
    std::free(mapped);
    run.clear();
  };
  for (const char32_t c : text) {
    if (talvik::utf8::is_surrogate(c)) {
      flush();
      out += c;
    } else {
      run += c;
    }
  }
  flush();
  return out;
}

// The Unicode White_Space property.
inline constexpr std::u32string_view kWhiteSpace =
    U"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
    U"\u2028\u2029\u202F\u205F\u3000";

// Unicode form, the per-character rules, then the whitespace mode.
[[nodiscard]] inline std::u32string by_settings(std::u32string_view text, const NormalizationSettings& s) {
  std::u32string t = s.unicode_form == 0 ? std::u32string(text) : in_form(text, s.unicode_form);
  t = by_chars(t, s);
  if (s.whitespace_mode == 0) return t;
  const bool keep_line_breaks = s.whitespace_mode >= 2;
  if (keep_line_breaks) {
    // One pass, as a replace-all does: "\r\r\n" becomes "\r\n", not "\n".
    for (std::size_t at = 0; (at = t.find(U"\r\n", at)) != std::u32string::npos; ++at) t.erase(at, 1);
  }
  std::u32string out;
  bool in_run = false;
  for (const char32_t c : t) {
    if (keep_line_breaks && c == U'\n') {
      out += c;
      in_run = false;
    } else if (kWhiteSpace.find(c) != std::u32string_view::npos) {
      if (!in_run) out += U' ';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  // Whitespace from both ends: after collapsing only spaces and line feeds are left.
  const std::size_t begin = out.find_first_not_of(U" \n");
  if (begin == std::u32string::npos) return {};
  return out.substr(begin, out.find_last_not_of(U" \n") + 1 - begin);
}

}  // namespace support::reference
