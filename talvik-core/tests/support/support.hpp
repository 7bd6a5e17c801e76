#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <map>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"

// Helpers that several core test files share.
namespace support {

// The UTF-8 form of code points (surrogates too, as three bytes each).
[[nodiscard]] inline std::string utf8_of(std::u32string_view points) {
  std::string out;
  for (const char32_t c : points) talvik::utf8::append(out, c);
  return out;
}

[[nodiscard]] inline std::string cps(std::initializer_list<char32_t> points) {
  return utf8_of(std::u32string_view(points.begin(), points.size()));
}

// The code points of UTF-8, each ill-formed subpart as U+FFFD.
[[nodiscard]] inline std::u32string points_of(std::string_view utf8) {
  std::u32string out;
  char32_t ignored = 0;
  talvik::utf8::append_code_points(out, utf8, ignored);
  return out;
}

// Calls f with the text as a span of every unit that holds all its code
// points, as a host string stores text: std::uint8_t (up to U+00FF),
// std::uint16_t (up to U+FFFF) and char32_t (any), each in a buffer of
// exactly the text's length.
template <class F>
void for_each_width(std::u32string_view text, F&& f) {
  const char32_t widest = text.empty() ? 0 : *std::max_element(text.begin(), text.end());
  if (widest < 0x100) {
    const std::vector<std::uint8_t> units(text.begin(), text.end());
    f(std::span<const std::uint8_t>(units));
  }
  if (widest < 0x10000) {
    const std::vector<std::uint16_t> units(text.begin(), text.end());
    f(std::span<const std::uint16_t>(units));
  }
  const std::vector<char32_t> units(text.begin(), text.end());
  f(std::span<const char32_t>(units));
}

// A copy on the heap in a buffer of exactly the text's size, so that the
// address sanitizer sees any read past the end (a std::string has its
// terminator and spare capacity there).
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view s) : data_(new char[std::max<std::size_t>(s.size(), 1)]), size_(s.size()) {
    std::copy(s.begin(), s.end(), data_.get());
  }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

// A settings record with every switch drawn at random and every mode from
// 0..4 (values above 2 must behave like 2).
[[nodiscard]] inline talvik::NormalizationSettings random_settings(std::mt19937& rng) {
  const auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
  const auto mode = [&] { return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 4)(rng)); };
  talvik::NormalizationSettings s;
  s.normalize_alef = coin();
  s.normalize_taa_marbouta = coin();
  s.normalize_alef_maqsura = coin();
  s.strip_diacritics = coin();
  s.remove_tatweel = coin();
  s.normalize_digits = coin();
  s.normalize_apostrophes = coin();
  s.normalize_dashes = coin();
  s.normalize_decimal_separator = coin();
  s.unicode_form = mode();
  s.whitespace_mode = mode();
  s.zero_width_mode = mode();
  s.control_char_mode = mode();
  return s;
}

// ---- plain definitions of the codec's rules, the references of its tests ----

// Leftmost-longest replacement as written: at each position try every key and
// take the longest that matches; the last of the pairs with one key gives its
// value; the empty key never matches.
[[nodiscard]] inline std::u32string reference_replace(const std::vector<std::pair<std::u32string, std::u32string>>& pairs,
                                                      std::u32string_view text) {
  std::map<std::u32string, std::u32string> latest;
  for (const auto& [key, value] : pairs) latest[key] = value;
  std::u32string out;
  std::size_t p = 0;
  while (p < text.size()) {
    const std::pair<const std::u32string, std::u32string>* best = nullptr;
    for (const auto& entry : latest) {
      if (entry.first.empty() || !text.substr(p).starts_with(entry.first)) continue;
      if (best == nullptr || entry.first.size() > best->first.size()) best = &entry;
    }
    if (best != nullptr) {
      out += best->second;
      p += best->first.size();
    } else {
      out += text[p++];
    }
  }
  return out;
}

// GPT-2 byte-level decoding from the published rule: the bytes without a
// printable stand-in of their own take U+0100, U+0101, ... in ascending
// order; those characters go back to their bytes, every other one stays.
[[nodiscard]] inline std::u32string reference_decode_bytes(std::u32string_view text) {
  std::map<char32_t, char32_t> byte_of;
  char32_t next = 0x100;
  for (char32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    if (!printable) byte_of[next++] = b;
  }
  std::u32string out;
  for (const char32_t c : text) out += byte_of.contains(c) ? byte_of[c] : c;
  return out;
}

// The clean-up as its eight regular-expression rules and two trims, run by
// std::wregex (ECMAScript: leftmost-first, greedy, $ only at the end, $n
// references; a wchar_t is one code point). \s is spelled out as the
// White_Space characters.
[[nodiscard]] inline std::u32string reference_postprocess(std::u32string_view text) {
  static const std::wstring kWhiteSpace =
      L"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
      L"\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
  static const std::wregex kSpaces(L"  +");
  static const std::wregex kLetterMark(L"([\u0621-\u064A\u066E-\u06D3]) ([\u064B-\u0655\u0670])");
  static const std::wregex kMarkMark(L"([\u064B-\u0655\u0670]) ([\u064B-\u0655\u0670])");
  static const std::wregex kPunctuation(L" ([.?\u061F])");
  static const std::wregex kDigits(L"([0-9\u0660-\u0669]) ([0-9\u0660-\u0669])");
  static const std::wregex kAt(L" ?@ ?");
  static const std::wregex kScheme(L" ?: ?// ?");
  static const std::wregex kDotWord(L" ?\\. ?([a-zA-Z]{2,})([" + kWhiteSpace + L"]|$)");
  const auto trim = [](std::wstring t) {
    const std::size_t begin = t.find_first_not_of(kWhiteSpace);
    if (begin == std::wstring::npos) return std::wstring();
    return t.substr(begin, t.find_last_not_of(kWhiteSpace) - begin + 1);
  };
  const auto repeat = [](std::wstring t, const std::wregex& rule, int cap) {
    for (int k = 0; k < cap; ++k) {
      std::wstring next = std::regex_replace(t, rule, L"$1$2");
      if (next == t) break;
      t = std::move(next);
    }
    return t;
  };
  std::wstring t = trim(std::regex_replace(std::wstring(text.begin(), text.end()), kSpaces, L" "));
  if (t.empty()) return {};
  t = repeat(std::move(t), kLetterMark, 15);
  t = repeat(std::move(t), kMarkMark, 10);
  t = std::regex_replace(t, kPunctuation, L"$1");
  t = repeat(std::move(t), kDigits, 5);
  t = std::regex_replace(t, kAt, L"@");
  t = std::regex_replace(t, kScheme, L"://");
  t = std::regex_replace(t, kDotWord, L".$1$2");
  t = trim(std::regex_replace(t, kSpaces, L" "));
  return std::u32string(t.begin(), t.end());
}

}  // namespace support
