/*
 * Checks the constexpr character predicates against tables of edge cases: the Arabic range test,
 * the private-use classifier and its boolean form, three nested sets of diacritic marks, and the
 * emoji-cluster check. Each table pairs a code point or cluster with its expected answer and
 * streams the code point in hex, so a failure names the exact edge that moved.
 */
#include "talvik/text/chars.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

using support::cps;
using talvik::utf8::from_code_point;

// The predicates are constexpr: these hold at compile time.
static_assert(talvik::is_arabic(0x0628) && !talvik::is_arabic(U'a'));
// Evaluated by the compiler, so a predicate that stops being constexpr breaks the build instead of
// failing at run time.
static_assert(talvik::pua_class(0xF0000) == talvik::PuaClass::Supplementary);
static_assert(talvik::is_emoji_cluster(U"\U0001F600"));

TEST(Chars, ArabicRangeEdges) {
  // These ten points are the first and last of five accepted ranges: U+0600..U+06FF,
  // U+0750..U+077F, U+08A0..U+08FF, U+FB50..U+FDFF and U+FE70..U+FEFF.
  for (char32_t c : {U'\u0600', U'\u06FF', U'\u0750', U'\u077F', U'\u08A0', U'\u08FF', U'\uFB50', U'\uFDFF', U'\uFE70', U'\uFEFF'}) {
    EXPECT_TRUE(talvik::is_arabic(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Each rejected point lies just outside one of those edges or in a gap between ranges, e.g.
  // U+074F just before U+0750 and U+FE00..U+FE6F between the last two ranges.
  for (char32_t c : {U'\u05FF', U'\u0700', U'\u074F', U'\u0780', U'\u0870', U'\u089F', U'\u0900', U'\uFB4F',
                     U'\uFE00', U'\uFE6F', U'\uFF00', U'A'}) {
    EXPECT_FALSE(talvik::is_arabic(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Chars, PuaClasses) {
  using talvik::PuaClass;
  // Together the rows fix Basic as U+E000..U+F8FF and Supplementary as U+F0000..U+FFFFD; U+FFFFE,
  // U+FFFFF and the whole of plane 16 are None.
  const std::vector<std::pair<char32_t, PuaClass>> cases = {
      {0xE000, PuaClass::Basic},          {0xF8FF, PuaClass::Basic},         {0xD7FF, PuaClass::None},
      {0xF900, PuaClass::None},           {0xF0000, PuaClass::Supplementary}, {0xFFFFD, PuaClass::Supplementary},
      {0xFFFFE, PuaClass::None},          {0xFFFFF, PuaClass::None},         {0x100000, PuaClass::None},
      {0x10FFFD, PuaClass::None},
  };
  for (const auto& [c, cls] : cases) {
    EXPECT_EQ(talvik::pua_class(c), cls) << std::hex << static_cast<unsigned>(c);
    // is_pua has to agree with the classifier: true exactly when the class is not None.
    EXPECT_EQ(talvik::is_pua(c), cls != PuaClass::None);
  }
}

// The three diacritic ranges end at U+0652, U+0655 and U+0656; each takes U+0670 along.
TEST(Chars, DiacriticRanges) {
  struct Case {
    char32_t c;
    bool level, joining, stripped;
  };
  // Read column by column, the level set is U+064B..U+0652 plus U+0670, the joining set widens to
  // U+0655 and the stripped set to U+0656; U+0640, U+066F and U+08F0 are in none of them.
  const Case cases[] = {
      {0x064A, false, false, false}, {0x064B, true, true, true},   {0x0652, true, true, true},
      {0x0653, false, true, true},   {0x0655, false, true, true},  {0x0656, false, false, true},
      {0x0657, false, false, false}, {0x0670, true, true, true},   {0x0671, false, false, false},
      {0x066F, false, false, false}, {0x0640, false, false, false}, {0x08F0, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(talvik::is_level_mark(c.c), c.level) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(talvik::is_joining_mark(c.c), c.joining) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(talvik::is_stripped_diacritic(c.c), c.stripped) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(Chars, EmojiClusters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {cps({0x1F600}), true},
      {cps({0x2600}), true},
      {cps({0x2702}), true},
      {cps({0x1F1F8, 0x1F1E6}), true},           // a flag
      {cps({0x1F1F8}), false},                   // a lone regional indicator
      {cps({0x1F1F8, 0x1F1E6, 0x1F1EA}), false},  // three regional indicators
      {cps({0x1F44D, 0x1F3FD}), true},           // skin tone
      {cps({0x2764, 0xFE0F}), true},             // emoji + variation selector
      {cps({0x2764, 0xFE0E}), true},
      {cps({0x200D}), true},
      {cps({0x1F3FB}), true},
      {cps({0x0628}), false},
      {"ab", false},
      {cps({'1', 0xFE0F, 0x20E3}), false},       // keycap
      {cps({0x1F468, 0x200D, 0x1F469}), true},   // joiner sequence
      {cps({'a', 0x1F600}), false},              // emoji not first
  };
  for (const auto& [cluster, expected] : cases) {
    // The UTF-8 cluster is decoded into code points first; "" gives an empty sequence, which is
    // not a cluster.
    EXPECT_EQ(talvik::is_emoji_cluster(support::points_of(cluster)), expected) << cluster;
  }
}

}  // namespace
