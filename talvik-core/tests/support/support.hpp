#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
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

}  // namespace support
