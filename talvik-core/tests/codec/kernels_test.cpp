// The kernels over fixed-width units against the UTF-8 passes they must agree
// with: the code-point trie, decoding (byte-level
// stage, codes, clean-up) and the roundtrip, on random text from an alphabet
// that hits every fold, astral and invisible characters, PUA codes, Latin-1
// and surrogates.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "talvik/codec/byte_trie.hpp"
#include "talvik/codec/code_point_trie.hpp"
#include "talvik/codec/codec.hpp"
#include "talvik/codec/decoder.hpp"
#include "talvik/codec/encoder.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"

namespace {

using support::points_of;
using support::utf8_of;
using talvik::CodePointTrie;
using talvik::MorphemeMap;
using talvik::MorphemeTrie;
using talvik::NormalizationLevel;

// Every character some fold, rule or class tests, and neighbours of each.
const std::vector<char32_t> kAlphabet = {
    U'a', U'b', U'Z', U'0', U'7', U' ', U' ', U' ', U'\t', U'\n', U'\r', 0x0C, 0x00, 0x1F, 0x7F, 0x85, 0x9F, 0xA0,
    0xAD, 0xE9, 0xFF, U'.', U'?', U'@', U':', U'/', U',', U'\'', 0x02BC, 0x0621, 0x0622, 0x0623, 0x0624, 0x0625,
    0x0626, 0x0627, 0x0628, 0x0629, 0x062A, 0x0640, 0x0644, 0x0649, 0x064A, 0x064B, 0x064E, 0x0651, 0x0652, 0x0653,
    0x0655, 0x0656, 0x061F, 0x0660, 0x0663, 0x0669, 0x066B, 0x066E, 0x0670, 0x0671, 0x06D3, 0x06F3, 0x0100, 0x0109,
    0x010A, 0x0120, 0x0121, 0x0142, 0x0143, 0x0144, 0x07FF, 0x0800, 0x1680, 0x2000, 0x200A, 0x200B, 0x200C, 0x200D,
    0x200E, 0x200F, 0x2010, 0x2019, 0x2028, 0x202A, 0x202E, 0x202F, 0x205F, 0x2060, 0x2064, 0x2066, 0x2069, 0x2212,
    0x3000, 0xE000, 0xE001, 0xE002, 0xF8FF, 0xFB50, 0xFEFB, 0xFEFF, 0xFF07, 0xFF0D, 0xFFFD, 0x10000, 0x1F600, 0xF0000,
    0xF0001, 0x10FFFF, 0x0301, 0x00C5, 0x212B, 0xD800, 0xDFFF,
};

// The text in the narrowest unit that holds it, as a host string would store it.
template <class F>
void with_narrowest_units(std::u32string_view text, F&& f) {
  char32_t widest = 0;
  for (const char32_t c : text) widest = std::max(widest, c);
  if (widest < 0x100) {
    const std::vector<std::uint8_t> units(text.begin(), text.end());
    f(std::span<const std::uint8_t>(units));
  } else if (widest < 0x10000) {
    const std::vector<std::uint16_t> units(text.begin(), text.end());
    f(std::span<const std::uint16_t>(units));
  } else {
    f(std::span<const char32_t>(text));
  }
}

// Checks what a kernel appended: `expected` behind the untouched prefix, and
// max_char the exact width class (or the surrogate mark).
void expect_kernel_output(const std::u32string& out, std::size_t prefix, char32_t max_char, std::u32string_view expected,
                          bool surrogate, const std::string& context) {
  const std::u32string_view got = std::u32string_view(out).substr(prefix);
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  ASSERT_EQ(got, expected) << context << "; first difference at " << at << " of " << got.size() << " / "
                           << expected.size() << ": " << utf8_of(got.substr(at > 8 ? at - 8 : 0, 16)) << " vs "
                           << utf8_of(expected.substr(at > 8 ? at - 8 : 0, 16));
  if (surrogate) {
    ASSERT_EQ(max_char, talvik::utf8::kHoldsSurrogate) << context;
  } else if (!expected.empty() || max_char != 0) {  // appending nothing may leave max_char as it was
    char32_t widest = 0;
    for (const char32_t c : expected) widest = std::max(widest, c);
    ASSERT_EQ(max_char, talvik::utf8::width_class(widest)) << context;
  }
}

class Texts {
 public:
  explicit Texts(unsigned seed) : rng_(seed) {}
  std::u32string next(bool allow_surrogates) {
    std::u32string text;
    const std::size_t len = below(40);
    for (std::size_t i = 0; i < len; ++i) {
      char32_t c = kAlphabet[below(kAlphabet.size())];
      if (!allow_surrogates && talvik::utf8::is_surrogate(c)) c = U'x';
      text += c;
    }
    return text;
  }
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

// Leftmost-longest replacement: the code-point trie against the byte trie, on
// maps with keys that are prefixes of others, empty keys and repeated keys.
TEST(UnitKernels, CodePointTrieAgreesWithByteTrie) {
  const std::vector<char32_t> letters = {U'a', U'b', U' ', 0x0627, 0x0644, 0x0628, 0x064E, 0xE000, 0x1F600, 0xF0001};
  const std::vector<std::u32string> values = {U"", U"X", U"\uE000", U"\uE001\uE002", U"\U000F0000", U"yz", U"\u00e9"};
  std::mt19937 rng(424242);
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::pair<std::string, std::string>> owned;
    const std::size_t n_keys = below(30);
    const std::size_t max_len = round % 5 == 0 ? 40 : 5;  // some long keys share long chains
    for (std::size_t k = 0; k < n_keys; ++k) {
      std::u32string key;
      if (k > 0 && below(3) == 0) key = points_of(owned[below(k)].first);  // a prefix, a repeat or an extension
      const std::size_t len = below(max_len + 1);
      if (below(2) == 0 && !key.empty()) key.resize(below(key.size() + 1));
      for (std::size_t i = 0; i < len && key.size() < max_len; ++i) key += letters[below(letters.size())];
      const std::u32string value = below(4) == 0 ? std::u32string(1, 0xE000 + static_cast<char32_t>(k)) : values[below(values.size())];
      owned.emplace_back(utf8_of(key), utf8_of(value));
    }
    std::vector<MorphemeTrie::Pair> pairs(owned.begin(), owned.end());
    const MorphemeTrie bytes = MorphemeTrie::build(pairs);
    const CodePointTrie points = CodePointTrie::build(pairs);
    ASSERT_EQ(points.entry_count(), bytes.entry_count());
    for (int t = 0; t < 6; ++t) {
      std::u32string text;
      const std::size_t len = below(60);
      for (std::size_t i = 0; i < len; ++i) {
        // Now and then a whole key, so that long keys match too.
        if (!owned.empty() && below(8) == 0) {
          text += points_of(owned[below(owned.size())].first);
        } else {
          text += letters[below(letters.size())];
        }
      }
      const std::u32string expected = points_of(bytes.replace_longest(utf8_of(text)));
      std::u32string out;
      char32_t max_char = 0;
      with_narrowest_units(text, [&](auto units) { points.replace_longest(units, out, max_char); });
      expect_kernel_output(out, 0, max_char, expected, false, "round " + std::to_string(round));
    }
  }
}

TEST(UnitKernels, CodePointTrieEdges) {
  // The empty key counts but never matches; a lone entry per repeated key.
  const std::vector<MorphemeTrie::Pair> pairs = {{"", "E"}, {"ab", "1"}, {"ab", "2"}, {"abcdefgh", "3"}};
  const CodePointTrie trie = CodePointTrie::build(pairs);
  EXPECT_EQ(trie.entry_count(), 4U);
  std::u32string out;
  char32_t max_char = 0;
  const std::u32string text = U"xabcdefgab abcdefg";
  trie.replace_longest(std::span<const char32_t>(text), out, max_char);
  EXPECT_EQ(out, U"x2cdefg2 2cdefg");
  EXPECT_EQ(max_char, 0x7FU);
  // A surrogate passes and is reported.
  const std::u16string lone = u"a\xD800";
  out.clear();
  max_char = 0;
  trie.replace_longest(std::span<const std::uint16_t>(reinterpret_cast<const std::uint16_t*>(lone.data()), lone.size()),
                       out, max_char);
  EXPECT_EQ(out, U"a\xD800");
  EXPECT_EQ(max_char, talvik::utf8::kHoldsSurrogate);
}

// A chain of a million code points is one state and its run, not a state per character.
TEST(UnitKernels, LongKeysCostTheirLengthOnce) {
  const std::string long_key(1 << 20, 'k');
  const std::string other = long_key.substr(0, 1000) + "z";
  const CodePointTrie trie = CodePointTrie::build({{long_key, "L"}, {other, "O"}});
  const std::u32string text = points_of(long_key + other);
  std::u32string out;
  char32_t max_char = 0;
  trie.replace_longest(std::span<const char32_t>(text), out, max_char);
  EXPECT_EQ(out, U"LO");
}

MorphemeMap sample_map() {
  MorphemeMap map;
  const std::vector<std::pair<std::u32string, std::u32string>> entries = {
      {U"\u0627\u0644", U"\uE000"},      {U"\u0643\u062A\u0627\u0628", U"\uE001"},
      {U"\u0628", U"\U000F0000"},         {U"\u064A", U"\uE002\uE003"},
      {U"ab", U"\uE004"},                 {U"\u0627\u0644\u0643", U"\uE005"},
      {U"x y", U"\uE006"},                {U".", U"\uE007"},
      {U"\u0644 \u064E", U"\uE008"},      {U"q", U"\u0120 \u0661"},
  };
  for (const auto& [k, v] : entries) map.insert(utf8_of(k), utf8_of(v));
  return map;
}

// Decoding, encoding and the roundtrip over units give what the UTF-8 forms give.
TEST(UnitKernels, CodecAgreesWithUtf8) {
  const MorphemeMap map = sample_map();
  Texts texts(17);
  const std::vector<char32_t> codes = {0xE000, 0xE001, 0xE002, 0xE003, 0xE004, 0xE005, 0xE006, 0xE007, 0xE008,
                                       0xF0000};
  for (const NormalizationLevel level :
       {NormalizationLevel::Light, NormalizationLevel::Medium, NormalizationLevel::Aggressive}) {
    const talvik::SarfCodec codec(map, level);
    for (int round = 0; round < 2000; ++round) {
      std::u32string text = texts.next(false);
      for (std::size_t i = 0; i < text.size(); i += 1 + texts.below(4)) text[i] = codes[texts.below(codes.size())];
      const std::string utf8 = utf8_of(text);
      const std::string context = "round " + std::to_string(round);
      std::u32string out = U"p";
      char32_t max_char = 0;
      with_narrowest_units(text, [&](auto units) { codec.decode_units(units, out, max_char); });
      expect_kernel_output(out, 1, max_char, points_of(codec.decode(utf8)), false, "decode " + context);
      out.resize(1);  // (assigning a literal again trips a false -Wrestrict in g++ 12)
      max_char = 0;
      with_narrowest_units(text, [&](auto units) { codec.encode_units(units, out, max_char); });
      expect_kernel_output(out, 1, max_char, points_of(codec.encode(utf8)), false, "encode " + context);
      const talvik::RoundtripResult r = codec.roundtrip(utf8);
      std::u32string expected, decoded;
      char32_t expected_max = 0, decoded_max = 0;
      bool matches = false;
      with_narrowest_units(text, [&](auto units) {
        matches = codec.roundtrip_units(units, expected, expected_max, decoded, decoded_max);
      });
      expect_kernel_output(expected, 0, expected_max, points_of(r.expected), false, "roundtrip expected " + context);
      expect_kernel_output(decoded, 0, decoded_max, points_of(r.decoded), false, "roundtrip decoded " + context);
      ASSERT_EQ(matches, r.matches) << context;
    }
  }
}

// The clean-up over code points against the UTF-8 scanners, on texts dense in
// the characters its rules look at.
TEST(UnitKernels, PostprocessAgreesWithUtf8) {
  const std::vector<std::u32string> parts = {U" ",      U"  ",     U"\u0628", U"\u064E", U"\u0670", U"1", U"\u0661",
                                             U".",      U"?",      U"\u061F", U"@",      U":",      U"//", U"ab",
                                             U"txt",    U"\n",     U"\u3000", U"x",      U"\u00A0", U"v", U"://"};
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    std::u32string text;
    const std::size_t n = rng() % 16;
    for (std::size_t i = 0; i < n; ++i) text += parts[rng() % parts.size()];
    std::u32string buffer = text;
    buffer.resize(talvik::postprocess_code_points(buffer.data(), buffer.size()));
    ASSERT_EQ(buffer, points_of(talvik::postprocess(utf8_of(text)))) << utf8_of(text);
  }
}

// The units of a long roundtrip's result, whatever width holds them.
std::u32string points_of(const talvik::UnitsResult& r) {
  return r.is_narrow ? std::u32string(r.narrow.begin(), r.narrow.end()) : r.wide;
}

// The long-text roundtrip gives what roundtrip_units gives, on texts of every
// width (Latin-1, up to U+FFFF, astral) and maps whose codes or morphemes stay
// below U+10000 or not; it holds its results in 16-bit units exactly when
// the normalized text and the map allow.
TEST(UnitKernels, LongRoundtripAgreesWithRoundtrip) {
  const MorphemeMap with_astral_code = sample_map();
  MorphemeMap narrow_map;
  MorphemeMap with_astral_morpheme;
  for (const auto& [k, v] : with_astral_code) {
    if (points_of(v).find(0xF0000) != std::u32string::npos) continue;
    narrow_map.insert(k, v);
    with_astral_morpheme.insert(k, v);
  }
  with_astral_morpheme.insert(utf8_of(U"\U0001F600\u0627"), utf8_of(U"\uE009"));
  struct Case {
    const char* name;
    const MorphemeMap* map;
    bool narrow_map;
  };
  const Case cases[] = {
      {"BMP map", &narrow_map, true},
      {"plane-15 code", &with_astral_code, false},
      {"astral morpheme", &with_astral_morpheme, false},
  };
  const std::vector<char32_t> codes = {0xE000, 0xE001, 0xE002, 0xE004, 0xE007, 0xE009, 0xF0000, 0x0120};
  Texts texts(23);
  for (const Case& c : cases) {
    for (const NormalizationLevel level : {NormalizationLevel::Light, NormalizationLevel::Medium}) {
      const talvik::SarfCodec codec(*c.map, level);
      for (int round = 0; round < 1500; ++round) {
        std::u32string text = texts.next(true);
        const char32_t top = std::array<char32_t, 3>{0xFF, 0xFFFF, 0x10FFFF}[round % 3];
        for (char32_t& ch : text) {
          if (ch > top) ch = U'\u0627';
        }
        if (top > 0xFF) {
          for (std::size_t i = 0; i < text.size(); i += 1 + texts.below(6)) {
            const char32_t code = codes[texts.below(codes.size())];
            if (code <= top) text[i] = code;
          }
        }
        const std::string context = std::string(c.name) + " round " + std::to_string(round);
        std::u32string expected, decoded;
        char32_t expected_max = 0, decoded_max = 0;
        talvik::UnitsResult long_expected, long_decoded;
        bool matches = false, long_matches = true;
        with_narrowest_units(text, [&](auto units) {
          matches = codec.roundtrip_units(units, expected, expected_max, decoded, decoded_max);
          long_matches = codec.roundtrip_units_long(units, long_expected, long_decoded);
        });
        ASSERT_EQ(long_expected.max_char, expected_max) << context;
        if (expected_max == talvik::utf8::kHoldsSurrogate) continue;  // the caller refuses the text
        ASSERT_EQ(points_of(long_expected), expected) << context;
        ASSERT_EQ(points_of(long_decoded), decoded) << context;
        ASSERT_EQ(long_decoded.max_char, decoded_max) << context;
        ASSERT_EQ(long_matches, matches) << context;
        const bool narrow = c.narrow_map && expected_max <= 0xFFFF;
        ASSERT_EQ(long_expected.is_narrow, narrow) << context;
        ASSERT_EQ(long_decoded.is_narrow, narrow) << context;
      }
    }
  }
}

}  // namespace
