#include "text/byte_level.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "talvik/text/utf8.hpp"

namespace {

namespace bl = talvik::byte_level;

// The published rule, spelled out independently: printable bytes stand for
// themselves, the others take U+0100, U+0101, ... in ascending byte order.
char32_t reference_char_of(unsigned byte) {
  char32_t next = 0x100;
  for (unsigned b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    const char32_t c = printable ? b : next++;
    if (b == byte) return c;
  }
  return 0;
}

TEST(ByteLevel, BothDirectionsFollowTheRuleAndInvertEachOther) {
  std::set<char32_t> alphabet;
  for (unsigned b = 0; b < 256; ++b) {
    const char32_t c = bl::char_of(static_cast<std::uint8_t>(b));
    EXPECT_EQ(c, reference_char_of(b)) << b;
    EXPECT_EQ(bl::byte_of(c), static_cast<int>(b)) << b;
    alphabet.insert(c);
  }
  EXPECT_EQ(alphabet.size(), 256u);
  // Every other character stands for no byte: the bytes that have a
  // substitute, and everything from U+0144 on.
  for (char32_t c = 0; c < 0x400; ++c) {
    if (!alphabet.contains(c)) {
      EXPECT_EQ(bl::byte_of(c), -1) << std::hex << static_cast<unsigned>(c);
    }
  }
  for (char32_t c : {0xE000u, 0x10FFFFu, 0x110000u, 0xFFFFFFFFu}) EXPECT_EQ(bl::byte_of(c), -1);
}

TEST(ByteLevel, SpellsBytesAndReadsThemBack) {
  std::string all_bytes;
  for (unsigned b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  const std::string spelled = bl::spell(all_bytes);
  EXPECT_TRUE(talvik::utf8::is_valid(spelled));
  EXPECT_EQ(talvik::utf8::count_code_points(spelled), 256u);
  EXPECT_EQ(bl::unspell(spelled), all_bytes);

  EXPECT_EQ(bl::spell(" a\n"), "\xC4\xA0" "a" "\xC4\x8A");     // U+0120 a U+010A
  EXPECT_EQ(bl::spell("\xC3\xA9"), "\xC3\x83\xC2\xA9");        // the two bytes of U+00E9: U+00C3 U+00A9
  EXPECT_EQ(bl::spell(""), "");
  EXPECT_EQ(bl::unspell(""), "");
  // Characters outside the alphabet and ill-formed UTF-8 spell no bytes.
  for (const char* text : {" ", "a b", "\xD8\xA7", "\xC4", "\xFF", "\xC5\x84"}) {
    EXPECT_FALSE(bl::unspell(text)) << text;
  }
}

}  // namespace
