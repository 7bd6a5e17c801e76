/*
 * Tests the trie that rewrites text by leftmost-longest key matching, and the insertion-ordered
 * MorphemeMap it is often built from. Pairs reach a trie through build, forward or reverse, and
 * replace_longest is run on UTF-8 strings and on spans of 32-bit or 16-bit units, where it also
 * reports a max_char value. A randomized test checks the UTF-8 form against
 * support::reference_replace over the decoded code points. The last tests check map_stats'
 * per-plane counts, and check that MorphemeMap keeps its order and lookups across growth and
 * copying.
 */
#include "talvik/codec/morpheme_trie.hpp"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/text/utf8.hpp"

namespace {

using support::points_of;
using support::utf8_of;
using talvik::MorphemeMap;
using talvik::MorphemeTrie;
using talvik::utf8::from_code_point;

// Single letters as UTF-8, so keys and texts are built by concatenation; kE000 and kE001 serve as
// codes, and kFffd is the character every ill-formed subpart reads as.
const std::string kAlef = "\u0627", kLam = "\u0644", kKaf = "\u0643", kTeh = "\u062A", kBeh = "\u0628";
const std::string kReh = "\u0631", kTehMarbuta = "\u0629";
const std::string kE000 = "\uE000", kE001 = "\uE001", kFffd = "\uFFFD";

// One table row: the pairs to build from, the input text and the exact expected output, with name
// streamed into each failure message.
struct ReplaceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> pairs;  // inserted in this order
  std::string text;
  std::string expected;
};

// Converts each owned pair to a MorphemeTrie::Pair in the same order, so a repeated key still
// keeps its later value.
MorphemeTrie build(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<MorphemeTrie::Pair> views(pairs.begin(), pairs.end());
  return MorphemeTrie::build(views);
}

// Through the UTF-8 form, which runs the kernel over the text's code points.
TEST(MorphemeTrie, ReplacesLeftmostLongest) {
  // al is a prefix of alkitab, so both keys share the trie path for their first two letters and
  // the longer one goes on for four more.
  const std::string al = kAlef + kLam, alkitab = kAlef + kLam + kKaf + kTeh + kAlef + kBeh;
  const std::vector<std::pair<std::string, std::string>> two_keys = {{al, kE000}, {alkitab, kE001}};
  // Trace of "walk past a value then fail": at index 0 the walk passes the value of "a", then
  // fails at 'x' after "abc", so "1" is emitted and scanning resumes at index 1, copying "bcx".
  // "abcd" then gives "4", so the result is "1bcx4". In "no backtracking", "ab" wins at 0 and "bc"
  // is never tried.
  const ReplaceCase cases[] = {
      {"longer key wins", two_keys, alkitab, kE001},
      {"shorter key where the longer fails", two_keys, al + kKaf + kReh + kTehMarbuta, kE000 + kKaf + kReh + kTehMarbuta},
      {"longer key cut off by the end", two_keys, al + kKaf + kTeh, kE000 + kKaf + kTeh},
      {"keys inside words and between spaces", two_keys, "x" + kBeh + al + kBeh + " " + al, "x" + kBeh + kE000 + kBeh + " " + kE000},
      {"no backtracking", {{"ab", "X"}, {"bc", "Y"}}, "abc", "Xc"},
      {"walk past a value then fail", {{"a", "1"}, {"abcd", "4"}}, "abcxabcd", "1bcx4"},
      {"no value on the walk", {{"abc", "Z"}}, "ababc", "abZ"},
      {"no key occurs", two_keys, "Latin 123, " + kKaf + kTeh + kBeh + "\n\t\x01!", "Latin 123, " + kKaf + kTeh + kBeh + "\n\t\x01!"},
      {"empty text", two_keys, "", ""},
      {"repeated key takes the later value", {{"ab", "1"}, {"c", "2"}, {"ab", "3"}}, "abcab", "323"},
      {"empty value deletes", {{"-", ""}, {"a", "b"}}, "a-a--", "bb"},
      {"empty key never matches", {{"", "E"}}, "abc", "abc"},
      {"empty key beside others", {{"", "E"}, {"b", "B"}}, "abc", "aBc"},
      {"code of several characters", {{al, kE000 + kE001 + "z"}}, al + al, kE000 + kE001 + "z" + kE000 + kE001 + "z"},
      {"supplementary code", {{al, "\U000F0001"}}, al + kBeh, "\U000F0001" + kBeh},
      // Ill-formed strings only come from C++ callers: every maximal
      // ill-formed subpart is read as U+FFFD, in keys, values and text alike.
      {"lead byte alone as key", {{"\xD8", "L"}}, kAlef + "a\xD8", kAlef + "aL"},
      {"continuation byte as key", {{"\xA7", "C"}}, kAlef + kBeh + "\xA7", kAlef + kBeh + "C"},
      {"ill-formed value", {{"a", "\xE0\x80"}}, "xa", "x" + kFffd + kFffd},
      {"ill-formed text and no key in it", {{"b", "B"}}, "\xFF" + kAlef + "\xE0\x80", kFffd + kAlef + kFffd + kFffd},
      {"U+FFFD as key", {{kFffd, "?"}}, "\xF0\x90" + kFffd, "??"},
  };
  // Each case builds a fresh trie, so no state carries over from one row to the next.
  for (const ReplaceCase& c : cases) {
    const MorphemeTrie trie = build(c.pairs);
    // The count is the number of pairs as given, with no deduplication: the repeated "ab" counts
    // twice, and the empty key counts even though it never matches.
    EXPECT_EQ(trie.entry_count(), c.pairs.size()) << c.name;
    const std::string out = trie.replace_longest(c.text);
    EXPECT_EQ(out, c.expected) << c.name;
    // Holds even for ill-formed keys, values and text, because every ill-formed subpart comes out
    // as U+FFFD.
    EXPECT_TRUE(talvik::utf8::is_valid(out)) << c.name;
  }
}

TEST(MorphemeTrie, EmptyTrieCopies) {
  const MorphemeTrie empty;
  EXPECT_EQ(empty.entry_count(), 0u);
  // Even ill-formed bytes come back as they are: entry count 0 means no pass.
  EXPECT_EQ(empty.replace_longest("ab\xFF"), "ab\xFF");
  EXPECT_EQ(MorphemeTrie::forward(MorphemeMap{}).entry_count(), 0u);
  EXPECT_EQ(MorphemeTrie::reverse(MorphemeMap{}).entry_count(), 0u);
  // The span form of an empty trie copies the code points and reports 0x10FFFF, not the text's
  // largest point (U+1F600).
  const std::u32string text = U"ab\U0001F600";
  std::u32string out;
  char32_t max_char = 0;
  empty.replace_longest(std::span<const char32_t>(text), out, max_char);
  EXPECT_EQ(out, text);
  EXPECT_EQ(max_char, 0x10FFFFU);
}

// States with many children, children spread over the code points (ASCII,
// Arabic, PUA, astral), and chains.
TEST(MorphemeTrie, StatesWithManyOrSpreadChildren) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // 128 keys "D" plus each ASCII byte, NUL included, each mapped to U+E000 + b, give the state
  // after "D" a child for every ASCII value.
  for (int b = 0; b < 0x80; ++b) pairs.emplace_back(std::string("D") + static_cast<char>(b), from_code_point(0xE000 + b));
  const std::string spread = "\x01 0AZaz~";
  for (const char c : spread) pairs.emplace_back(std::string("S") + c, std::string("s") + c);
  pairs.emplace_back("S" + kAlef, "salef");
  pairs.emplace_back("S\U0010FFFF", "smax");
  // "U" has exactly two children, one Arabic and one ASCII.
  pairs.emplace_back("U" + kAlef, "ualef");
  pairs.emplace_back("Ua", "ua");
  // Each state along this key has a single child, which forms a chain.
  pairs.emplace_back("long-chain-of-single-children", "!");
  const MorphemeTrie trie = build(pairs);

  std::string text, expected;
  // The text walks the 128 keys in reverse of their insertion order.
  for (int b = 0x7F; b >= 0; --b) {
    text += std::string("D") + static_cast<char>(b);
    expected += from_code_point(0xE000 + b);
  }
  EXPECT_EQ(trie.replace_longest(text), expected);
  // "Sb" has no key, so 'S' and 'b' are copied as they are.
  EXPECT_EQ(trie.replace_longest("Sz S~S\x01SbS" + kAlef + "S\U0010FFFF"), "sz s~s\x01Sbsalefsmax");
  // "U" followed by a Beh has no key, and the final "U" has nothing after it, so both pass through
  // unchanged.
  EXPECT_EQ(trie.replace_longest("U" + kAlef + "UaU" + kBeh + "U"), "ualefuaU" + kBeh + "U");
  // A text one character short of the chain key never matches it; the full key further on does.
  EXPECT_EQ(trie.replace_longest("long-chain-of-single-childre long-chain-of-single-children"),
            "long-chain-of-single-childre !");
}

// forward maps morphemes to codes; reverse maps codes back to morphemes.
TEST(MorphemeTrie, ForwardAndReverseFromMap) {
  MorphemeMap map;
  map.insert(kAlef + kLam, kE000);
  map.insert(kKaf + kTeh + kAlef + kBeh, kE001);
  map.insert(kBeh, kE001);  // shares its code with the morpheme before
  // With an empty morpheme, forward counts four entries; in reverse, code U+E002 maps to the empty
  // string, so decoding deletes it.
  map.insert("", "\uE002");
  const MorphemeTrie forward = MorphemeTrie::forward(map);
  const MorphemeTrie reverse = MorphemeTrie::reverse(map);
  EXPECT_EQ(forward.entry_count(), 4u);
  EXPECT_EQ(reverse.entry_count(), 3u);  // distinct codes
  EXPECT_EQ(forward.replace_longest(kAlef + kLam + kKaf + kTeh + kAlef + kBeh + " " + kBeh), kE000 + kE001 + " " + kE001);
  // The later entry wins the shared code; the empty morpheme's code decodes to nothing.
  EXPECT_EQ(reverse.replace_longest(kE000 + kE001 + "\uE002."), kAlef + kLam + kBeh + ".");
}

// A reverse trie counts distinct codes, also where two ill-formed codes
// repair to the same character.
TEST(MorphemeTrie, ReverseCountsDistinctCodes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;  // (morpheme, code)
    std::size_t codes;
  };
  // 3 is the number of distinct byte strings among the codes (\xFF, \xFE and the encoded U+FFFD),
  // even though all three read as U+FFFD. An empty code counts as a code as well.
  const std::vector<Case> cases = {
      {"shared code", {{"a", kE000}, {"b", kE001}, {"c", kE000}}, 2},
      {"ill-formed codes", {{"a", "\xFF"}, {"b", "\xFE"}, {"c", "\xFF"}, {"d", "\xEF\xBF\xBD"}}, 3},
      {"empty code", {{"a", ""}, {"b", kE000}}, 2},
  };
  for (const Case& c : cases) {
    MorphemeMap map;
    for (const auto& [morpheme, code] : c.entries) map.insert(morpheme, code);
    EXPECT_EQ(MorphemeTrie::reverse(map).entry_count(), c.codes) << c.name;
  }
}

// The kernel's own edges: the empty key counts but never matches, a repeated
// key keeps one entry, and a surrogate in the units passes and is reported.
TEST(MorphemeTrie, KernelEdges) {
  // This covers the empty key, a key repeated with two values, and a long key that shares the
  // repeated key's first two letters.
  const std::vector<MorphemeTrie::Pair> pairs = {{"", "E"}, {"ab", "1"}, {"ab", "2"}, {"abcdefgh", "3"}};
  const MorphemeTrie trie = MorphemeTrie::build(pairs);
  EXPECT_EQ(trie.entry_count(), 4U);
  std::u32string out;
  char32_t max_char = 0;
  const std::u32string text = U"xabcdefgab abcdefg";
  trie.replace_longest(std::span<const char32_t>(text), out, max_char);
  // Trace: at "abcdefg" the walk toward "abcdefgh" fails on the next 'a', so it falls back to "ab"
  // with its later value "2" and copies "cdefg". The second "abcdefg" ends the text before 'h', so
  // it also gives "2cdefg".
  EXPECT_EQ(out, U"x2cdefg2 2cdefg");
  // With output that is all ASCII, the reported bound is 0x7F, not the largest point 'x'.
  EXPECT_EQ(max_char, 0x7FU);
  const std::u16string lone = u"a\xD800";
  out.clear();
  max_char = 0;
  // The char16_t data is reinterpreted as std::uint16_t units to reach the 16-bit overload. The
  // lone high surrogate 0xD800 is copied as a code point and flagged through kHoldsSurrogate.
  trie.replace_longest(std::span<const std::uint16_t>(reinterpret_cast<const std::uint16_t*>(lone.data()), lone.size()),
                       out, max_char);
  EXPECT_EQ(out, U"a\xD800");
  EXPECT_EQ(max_char, talvik::utf8::kHoldsSurrogate);
}

// A chain of a million code points is one state and its run, not a state per character.
TEST(MorphemeTrie, LongKeysCostTheirLengthOnce) {
  // 2^20 copies of 'k'. The other key shares its first 1000 characters and then leaves the chain
  // with 'z'.
  const std::string long_key(1 << 20, 'k');
  const std::string other = long_key.substr(0, 1000) + "z";
  const MorphemeTrie trie = MorphemeTrie::build({{long_key, "L"}, {other, "O"}});
  // The long key matches whole and gives "L", then the other key gives "O".
  const std::u32string text = points_of(long_key + other);
  std::u32string out;
  char32_t max_char = 0;
  trie.replace_longest(std::span<const char32_t>(text), out, max_char);
  EXPECT_EQ(out, U"LO");
}

// The UTF-8 form on arbitrary bytes, a C++ caller's worst: keys, values and
// text are read with each maximal ill-formed subpart as U+FFFD, and the
// result is the plain definition's over those code points.
TEST(MorphemeTrie, Utf8FormMatchesTheDefinitionOnArbitraryBytes) {
  // Pieces mix NUL, a lone continuation byte, lead bytes with no continuation, \xFF, a whole
  // Arabic letter and U+FFFD, so random keys and texts combine valid and ill-formed UTF-8.
  const std::vector<std::string> bytes = {std::string(1, '\0'), "a", "\x80", "\xD8", "\xA7", "\xE0", "\xFF",
                                          kAlef, "\uFFFD"};
  // The values include "" (deletion) and a lone lead byte, which reads as U+FFFD.
  const std::vector<std::string> values = {"", "X", "\uE000", "\uE001\uE002", "\U000F0000", "yz", "\xD8"};
  // A fixed seed makes any failing round reproducible.
  std::mt19937 rng(20240611);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  // Each of the 1200 rounds builds up to 30 keys of 0 to 5 pieces and tries 5 texts of up to 40
  // pieces.
  for (int round = 0; round < 1200; ++round) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::pair<std::u32string, std::u32string>> points;
    const int n_keys = std::uniform_int_distribution<int>(1, 30)(rng);
    for (int k = 0; k < n_keys; ++k) {
      std::string key;
      const int len = std::uniform_int_distribution<int>(0, 5)(rng);
      for (int i = 0; i < len; ++i) key += pick(bytes);
      pairs.emplace_back(key, pick(values));
      // The same pair, decoded to code points, is what the reference replacement works on.
      points.emplace_back(points_of(pairs.back().first), points_of(pairs.back().second));
    }
    const MorphemeTrie trie = build(pairs);
    ASSERT_EQ(trie.entry_count(), pairs.size());
    for (int t = 0; t < 5; ++t) {
      std::string text;
      const int len = std::uniform_int_distribution<int>(0, 40)(rng);
      for (int i = 0; i < len; ++i) text += pick(bytes);
      // The reference replaces over code points and then encodes the result back to UTF-8.
      const std::string expected = utf8_of(support::reference_replace(points, points_of(text)));
      ASSERT_EQ(trie.replace_longest(support::ExactBuffer(text).view()), expected)
          << "round " << round << ", text " << testing::PrintToString(text);
    }
  }
}

// From the rows: basic PUA covers U+E000 to U+F8FF and supplementary covers U+F0000 to U+FFFFD,
// counted per code point in values. total_morphemes counts entries, including one with an empty
// value.
TEST(MapStats, CountsCodePointsPerPlane) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    talvik::MapStats expected;
  };
  // In "plane bounds", only U+FFFFD and U+F0000 count; U+FFFFE, U+FFFFF, U+EFFFF, U+D7FF and
  // U+F900 do not. In the ill-formed row, only the complete three-byte U+E000 counts.
  const Case cases[] = {
      {"empty map", {}, {0, 0, 0}},
      {"one of each plane", {{"a", "\uE000"}, {"b", "\U000F0001"}, {"c", "ab"}}, {3, 1, 1}},
      {"code points, not entries", {{"a", "\uE000\uF8FF"}}, {1, 2, 0}},
      {"plane bounds", {{"a", "\uD7FF\uF900\U000EFFFF\U000FFFFD\U000FFFFE\U000FFFFF\U000F0000"}}, {1, 0, 2}},
      {"plane 16 counts nowhere", {{"a", "\U00100000\U0010FFFD"}}, {1, 0, 0}},
      {"mixed value", {{"a", "x\uE001y\U000F0002"}, {"b", ""}}, {2, 1, 1}},
      {"ill-formed bytes around a code", {{"a", "\xEE\x80" "\xEE\x80\x80" "\xF3\xB0"}}, {1, 1, 0}},
  };
  for (const Case& c : cases) {
    MorphemeMap map;
    for (const auto& [k, v] : c.entries) map.insert(k, v);
    const talvik::MapStats s = talvik::map_stats(map);
    EXPECT_EQ(s.total_morphemes, c.expected.total_morphemes) << c.name;
    EXPECT_EQ(s.basic_pua_codes, c.expected.basic_pua_codes) << c.name;
    EXPECT_EQ(s.supplementary_pua_codes, c.expected.supplementary_pua_codes) << c.name;
  }
}

}  // namespace

namespace {

// (Built with += : g++ 12 warns falsely on "literal" + std::to_string.)
std::string tagged(char tag, int i) {
  std::string s(1, tag);
  s += std::to_string(i);
  return s;
}

// The map keeps first-insertion order, replaces a repeated key's value in
// place, and finds every key after its index has grown many times.
TEST(MorphemeMap, OrderReplacementAndLookupAcrossGrowth) {
  talvik::MorphemeMap map;
  constexpr int kCount = 5000;
  // 5000 inserts make the index grow many times.
  for (int i = 0; i < kCount; ++i) map.insert(tagged('k', i), tagged('v', i));
  // Re-inserting an existing key changes the value at its first position and appends nothing.
  map.insert("k17", "replaced");
  // The empty key is an ordinary key and goes to the end.
  map.insert("", "empty key");
  // 5000 distinct keys plus the empty key; the replacement adds nothing.
  ASSERT_EQ(map.size(), static_cast<std::size_t>(kCount + 1));
  EXPECT_EQ(map.entries()[17], (talvik::MorphemeMap::Entry{"k17", "replaced"}));
  EXPECT_EQ(map.entries().back().first, "");
  // Samples every seventh key.
  for (int i = 0; i < kCount; i += 7) {
    const std::string* value = map.find(tagged('k', i));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, i == 17 ? "replaced" : tagged('v', i));
  }
  // k0 to k4999 were inserted, so k5000 is absent.
  EXPECT_EQ(map.find("k5000"), nullptr);
  EXPECT_EQ(*map.find(""), "empty key");
  EXPECT_EQ(talvik::MorphemeMap{}.find("x"), nullptr);

  const talvik::MorphemeMap copy = map;  // copies keep a working index
  EXPECT_EQ(copy, map);
  EXPECT_EQ(*copy.find("k4999"), "v4999");
}

}  // namespace
