#include "talvik/codec/decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/postprocess.hpp"
#include "support/support.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/text/utf8.hpp"

namespace {

using support::ExactBuffer;
using support::points_of;
using support::utf8_of;
using talvik::decode_bytes;
using talvik::SarfDecoder;

// The clean-up of a text in 32-bit units, as a new text.
std::u32string postprocess(std::u32string text) {
  text.resize(talvik::postprocess(std::span<char32_t>(text)));
  return text;
}

// Random byte strings over the bytes that matter: spaces, the UTF-8 of the
// substitutes (C4 80..C5 83), Arabic letters, marks and digits, White_Space
// sequences, the join triggers, and bytes that are never valid.
std::vector<std::string> random_byte_strings(std::size_t count, std::uint32_t seed) {
  static constexpr unsigned char kAlphabet[] = {
      ' ', ' ', ' ', ' ', '\t', '\n', 0xC4, 0xC5, 0x80, 0x83, 0x84, 0xA0, 0xBF, 0xD8, 0xD9, 0xDA, 0xDB, 0xA1,
      0x8B, 0x95, 0xB0, 0x9F, 0xA9, 0xC2, 0x85, 0xE1, 0x9A, 0xE2, 0x81, 0x8A, 0xA8, 0xAF, 0xE3, 0xF0, 0xFF,
      0x00, '.', '?', '@', ':', '/', '/', 'a', 'b', 'Z', '1', '2'};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 1);
  std::vector<std::string> out(count);
  for (std::string& s : out) {
    const std::size_t n = length(rng);
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(kAlphabet[pick(rng)]));
  }
  return out;
}

TEST(DecodeBytes, NamedCases) {
  const std::pair<std::u32string, std::u32string> cases[] = {
      {U"", U""},
      {U"\u0120hello", U" hello"},
      {U"\u010A\u0109", U"\n\t"},
      {U"\u0100\u0121\u0142\u0143", std::u32string(U"\0\u007F\u00A0\u00AD", 4)},
      {U"\u0144\u00FF\u0628\uE000\U000F0000", U"\u0144\u00FF\u0628\uE000\U000F0000"},  // above and below pass
      {U"\u00C3\u00A9", U"\u00C3\u00A9"},  // a byte-level spelling is not reassembled
  };
  for (const auto& [in, expected] : cases) {
    std::u32string out;
    char32_t max_char = 0;
    decode_bytes(std::span<const char32_t>(in), out, max_char);
    EXPECT_EQ(out, expected) << utf8_of(in);
    EXPECT_EQ(decode_bytes(utf8_of(in)), utf8_of(expected));
  }
}

TEST(DecodeBytes, LongTextsWithAndWithoutSubstitutes) {
  std::string spaced, plain;
  for (int i = 0; i < 5000; ++i) {
    spaced += "\u0643\u062A\u0627\u0628\u0120";
    plain += "\u0643\u062A\u0627\u0628 ";
  }
  EXPECT_EQ(decode_bytes(spaced), plain);
  EXPECT_EQ(decode_bytes(plain), plain);
}

// The clean-up only ever removes characters: White_Space at the ends and
// single spaces inside, in 32-bit and 16-bit units alike.
TEST(Postprocess, OnlyRemovesSpaces) {
  const std::vector<char32_t> alphabet = {U' ', U' ', U' ', U'\t', U'\n', 0x0085, 0x00A0, 0x3000, 0x0628, 0x064E,
                                          0x0670, 0x0661, U'1', U'.', U'?', 0x061F, U'@', U':', U'/', U'a', U'b'};
  std::mt19937 rng(2);
  const auto without_spaces = [](std::u32string s) {
    std::erase(s, U' ');
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    std::u32string text;
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    const std::u32string out = postprocess(text);
    ASSERT_LE(out.size(), text.size());
    ASSERT_NE(without_spaces(text).find(without_spaces(out)), std::u32string::npos) << utf8_of(text);
    if (!out.empty()) {
      EXPECT_NE(out.front(), U' ');
      EXPECT_NE(out.back(), U' ');
    }
    EXPECT_EQ(out.find(U"  "), std::u32string::npos);
    std::u16string narrow(text.begin(), text.end());
    narrow.resize(talvik::postprocess(std::span<char16_t>(narrow)));
    ASSERT_EQ(std::u32string(narrow.begin(), narrow.end()), out) << utf8_of(text);
  }
}

// Every join at once, with White_Space at both ends.
TEST(Postprocess, EveryJoinInOneText) {
  const std::u32string text = U"  \u0628 \u064E 1 2 3 a @ b : // c . de\t ";
  EXPECT_EQ(postprocess(text), U"\u0628\u064E 123 a@b://c.de");
  std::u32string out;
  char32_t max_char = 0;
  talvik::SarfDecoder(talvik::MorphemeMap{}).decode(std::span<const char32_t>(text), out, max_char);
  EXPECT_EQ(out, U"\u0628\u064E 123 a@b://c.de");
  EXPECT_EQ(max_char, 0xFFFFU);
}

// A long text in which compaction moves many segments.
TEST(Postprocess, LongText) {
  std::u32string text, expected;
  for (int i = 0; i < 3000; ++i) {
    text += U"\u0628 \u064E  \u0661 \u0662 x . txt ";
    expected += U"\u0628\u064E \u0661\u0662 x.txt ";
  }
  expected.pop_back();
  EXPECT_EQ(postprocess(text), expected);
}

talvik::MorphemeMap prefix_codes() {
  // Codes U+E000 and U+E000 U+E001: the longer one must win where both match.
  talvik::MorphemeMap map;
  map.insert("\u0627\u0644", "\uE000");
  map.insert("\u0643\u062A\u0627\u0628", "\uE000\uE001");
  return map;
}

TEST(SarfDecoder, TakesTheLongerCode) {
  const SarfDecoder decoder(prefix_codes());
  const std::pair<std::string, std::string> cases[] = {
      {"\uE000\uE001\uE000", "\u0643\u062A\u0627\u0628\u0627\u0644"},
      {"\uE000\uE000\uE001", "\u0627\u0644\u0643\u062A\u0627\u0628"},
      {"\uE001\uE000", "\uE001\u0627\u0644"},  // U+E001 alone is no code
      // With byte-level substitutes the text goes through decode_bytes first.
      {"\u0120\uE000\u0120\u0120\uE000\uE001\u0120", "\u0627\u0644 \u0643\u062A\u0627\u0628"},
      {"", ""},
      {"\u0120\u010A", ""},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(decoder.decode(in), expected) << testing::PrintToString(in);
}

TEST(SarfDecoder, FromMapAndEmptyMap) {
  talvik::MorphemeMap map;
  map.insert("\u0627\u0644", "\uE000");
  map.insert("\u0643\u062A\u0627\u0628", "\uE001");
  EXPECT_EQ(SarfDecoder(map).decode("\uE000\uE001 \uE000"), "\u0627\u0644\u0643\u062A\u0627\u0628 \u0627\u0644");
  const SarfDecoder empty{talvik::MorphemeMap{}};
  EXPECT_EQ(empty.decode("\uE000 \u0120 \u0628 \u064E"), "\uE000 \u0628\u064E");
}

// The UTF-8 form on arbitrary bytes: the text is read with each maximal
// ill-formed subpart as U+FFFD, then goes through the three stages as their
// plain definitions give them.
TEST(SarfDecoder, Utf8FormIsTheThreeStagesOnArbitraryBytes) {
  const std::vector<std::pair<std::u32string, std::u32string>> codes = {
      {U"\uE000", U"\u0627\u0644"}, {U"\uE000\uE001", U"\u0643\u062A\u0627\u0628"}};
  const SarfDecoder decoder(prefix_codes());
  const SarfDecoder empty{talvik::MorphemeMap{}};
  for (const std::string& s : random_byte_strings(20000, 3)) {
    const std::u32string bytes_decoded = support::reference_decode_bytes(points_of(s));
    const std::u32string replaced = support::reference_replace(codes, bytes_decoded);
    ASSERT_EQ(decoder.decode(ExactBuffer(s).view()), utf8_of(support::reference_postprocess(replaced)))
        << testing::PrintToString(s);
    ASSERT_EQ(empty.decode(ExactBuffer(s).view()), utf8_of(support::reference_postprocess(bytes_decoded)))
        << testing::PrintToString(s);
  }
}

}  // namespace
