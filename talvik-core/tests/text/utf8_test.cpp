#include "talvik/text/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>

#include "text/utf8_escaped.hpp"

namespace {

using talvik::utf8::is_valid;
using talvik::utf8::to_valid_lossy;

const std::string kFffd = "\xEF\xBF\xBD";

// Maximal-subpart replacement, the same as Python's bytes.decode("utf-8", "replace").
TEST(Utf8, LossyRepairUsesMaximalSubparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xD8\xA7", "\xD8\xA7"},
      {"\xD8", kFffd},                                       // truncated two-byte
      {"a\xD8" "b", "a" + kFffd + "b"},
      {"\xE2\x82", kFffd},                                   // truncated three-byte: one subpart
      {"\xF0\x9F\x98", kFffd},                               // truncated four-byte
      {"\x80\x80", kFffd + kFffd},                           // lone continuations
      {"\xC0\xAF", kFffd + kFffd},                           // overlong lead is never valid
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},               // surrogate: ED then two continuations
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},   // above U+10FFFF
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"\xF8\x88\x80\x80\x80", kFffd + kFffd + kFffd + kFffd + kFffd},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(to_valid_lossy(in), expected);
    EXPECT_EQ(is_valid(in), in == expected);
  }
}

// Escaped decoding: each byte of an ill-formed subpart becomes U+DC80..U+DCFF,
// and encoding gives every input back byte for byte.
TEST(Utf8, EscapedCodePointsGiveTheBytesBack) {
  const std::pair<std::string, std::u32string> cases[] = {
      {"", U""},
      {"a\xD8\xA7\xEE\x80\x80\xF0\x9F\x98\x80", U"a\u0627\uE000\U0001F600"},
      {"\xD8" "a", U"\xDCD8" "a"},
      {"\xE2\x82", U"\xDCE2\xDC82"},                // one subpart of two bytes: two escapes
      {"\xED\xA0\x80", U"\xDCED\xDCA0\xDC80"},      // an encoded surrogate is three ill-formed bytes
      {"\xC0\xAF\xFF\x80", U"\xDCC0\xDCAF\xDCFF\xDC80"},
      {"\xF4\x90\x80\x80" "\xC2\xA0", U"\xDCF4\xDC90\xDC80\xDC80\u00A0"},
  };
  for (const auto& [bytes, points] : cases) {
    std::u32string decoded = U"p";
    talvik::utf8::append_escaped(decoded, bytes);
    EXPECT_EQ(decoded, U"p" + points);
    std::string encoded = "p";
    talvik::utf8::append_unescaped(encoded, points);
    EXPECT_EQ(encoded, "p" + bytes);
  }
  // Every short byte string.
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0x70; b < 0xC8; ++b) {
      const char x = static_cast<char>(a);
      const char y = static_cast<char>(b);
      for (const std::string& bytes : {std::string{x, y}, std::string{x, y, '\x80'}, std::string{'\xF0', x, y, '\xBF'}}) {
        std::u32string decoded;
        talvik::utf8::append_escaped(decoded, bytes);
        std::string encoded;
        talvik::utf8::append_unescaped(encoded, decoded);
        ASSERT_EQ(encoded, bytes);
        // The well-formed code points are those of the lossy decoding.
        std::u32string lossy;
        char32_t ignored = 0;
        talvik::utf8::append_code_points(lossy, bytes, ignored);
        std::erase(lossy, talvik::utf8::kReplacement);
        std::erase_if(decoded, talvik::utf8::is_escaped_byte);
        ASSERT_EQ(decoded, lossy);
      }
    }
  }
  // Surrogates that stand for no byte keep their three-byte form.
  std::string encoded;
  talvik::utf8::append_unescaped(encoded, U"\xD800\xDC7F\xDD00");
  EXPECT_EQ(encoded, "\xED\xA0\x80\xED\xB1\xBF\xED\xB4\x80");
}

TEST(Utf8, EncodeDecodeEveryPlane) {
  for (char32_t cp : {0x0U, 0x7FU, 0x80U, 0x7FFU, 0x800U, 0xFFFFU, 0x10000U, 0x10FFFFU, 0xE000U, 0xF0000U}) {
    const std::string s = talvik::utf8::from_code_point(cp);
    EXPECT_EQ(s.size(), talvik::utf8::encoded_length(cp));
    const auto d = talvik::utf8::decode(s, 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.cp, cp);
    EXPECT_EQ(d.len, s.size());
  }
}

}  // namespace

namespace {

using talvik::utf8::CodeUnits;
using talvik::utf8::WideText;

// to_wide and append_utf8 are inverses on well-formed text, in every width;
// ill-formed input becomes U+FFFD as in the lossy repair.
TEST(Utf8, FixedWidthRoundTrips) {
  const std::pair<std::string, std::uint8_t> cases[] = {
      {"", 1},
      {"plain ascii, long enough for the word-at-a-time path", 1},
      {"caf\xC3\xA9 \xC3\xBF", 1},                                     // Latin-1 only
      {"\xD8\xA7\xD9\x84\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8 abc", 2},    // Arabic
      {"\xEE\x80\x80\xEF\xBF\xBF x", 2},                             // BMP PUA, U+FFFF
      {"a\xF0\x9F\x98\x80\xD8\xA7", 4},                               // astral
      {"\xF3\xB0\x80\x81", 4},                                       // plane 15 PUA
  };
  for (const auto& [utf8, width] : cases) {
    const WideText wide = talvik::utf8::to_wide(utf8);
    EXPECT_EQ(wide.width(), width) << utf8;
    EXPECT_EQ(wide.length, talvik::utf8::count_code_points(utf8));
    EXPECT_EQ(wide.units.size(), wide.length * width);
    std::string back = "prefix:";
    talvik::utf8::append_utf8(back, CodeUnits{wide.units.data(), wide.length, wide.width()});
    EXPECT_EQ(back, "prefix:" + utf8);
  }
  const WideText repaired = talvik::utf8::to_wide("a\xD8" "b\xED\xA0\x80");
  std::string back;
  talvik::utf8::append_utf8(back, CodeUnits{repaired.units.data(), repaired.length, repaired.width()});
  EXPECT_EQ(back, to_valid_lossy("a\xD8" "b\xED\xA0\x80"));
}

TEST(Utf8, SurrogatesAreFoundInWideTexts) {
  const std::uint16_t two[] = {0x0627, 0xD800, 0x0644};
  const std::uint32_t four[] = {0x1F600, 0xDFFF};
  const std::uint8_t one[] = {0xED, 0xA0};
  EXPECT_TRUE(talvik::utf8::has_surrogate({two, 3, 2}));
  EXPECT_FALSE(talvik::utf8::has_surrogate({two, 1, 2}));
  EXPECT_TRUE(talvik::utf8::has_surrogate({four, 2, 4}));
  EXPECT_FALSE(talvik::utf8::has_surrogate({one, 2, 1}));
}

// Reading UTF-8 as code points, with its inline paths for ASCII runs and two-
// and three-byte characters, gives what decoding character by character
// gives, on arbitrary bytes at every alignment; writing them back gives the
// lossy repair.
TEST(Utf8, CodePointsOfArbitraryBytes) {
  static constexpr unsigned char kAlphabet[] = {'a', ' ', 0x00, 0x7F, 0x80, 0xBF, 0xA0, 0x9F, 0xC2, 0xD8, 0xDF,
                                                0xE0, 0xE2, 0xED, 0xEE, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 24, 'x');  // runs of ASCII before the mix
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(kAlphabet[rng() % sizeof kAlphabet]);
    std::u32string expected = U"kept";
    char32_t widest = 0;
    for (std::size_t i = 0; i < s.size();) {
      const auto d = talvik::utf8::decode(s, i);
      expected += d.cp;
      widest = std::max(widest, d.cp);
      i += d.len;
    }
    std::u32string got = U"kept";
    char32_t max_char = 0;
    talvik::utf8::append_code_points(got, s, max_char);
    ASSERT_EQ(got, expected) << testing::PrintToString(s);
    ASSERT_EQ(max_char, talvik::utf8::width_class(widest)) << testing::PrintToString(s);
    std::string back;
    talvik::utf8::append_utf8(back, std::span<const char32_t>(got).subspan(4));
    ASSERT_EQ(back, to_valid_lossy(s)) << testing::PrintToString(s);
  }
}

}  // namespace
