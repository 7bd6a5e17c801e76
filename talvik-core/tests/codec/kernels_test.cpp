// The kernels over fixed-width units, at every width that can hold a text,
// against plain definitions: the trie, decoding (byte-level stage, codes,
// clean-up) and the roundtrip against the references of support.hpp; on
// random text from an alphabet that hits every fold, astral and invisible
// characters, PUA codes, Latin-1 and surrogates.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/postprocess.hpp"
#include "support/support.hpp"
#include "talvik/codec/codec.hpp"
#include "talvik/codec/decoder.hpp"
#include "talvik/codec/encoder.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"

namespace {

using support::points_of;
using support::utf8_of;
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

using Pairs = std::vector<std::pair<std::u32string, std::u32string>>;

// Leftmost-longest replacement against its definition, on maps with keys that
// are prefixes of others, empty keys, repeated keys and long shared chains.
TEST(UnitKernels, TrieMatchesTheDefinition) {
  const std::vector<char32_t> letters = {U'a', U'b', U' ', 0x0627, 0x0644, 0x0628, 0x064E, 0xE000, 0x1F600, 0xF0001};
  const std::vector<std::u32string> values = {U"", U"X", U"\uE000", U"\uE001\uE002", U"\U000F0000", U"yz", U"\u00e9"};
  std::mt19937 rng(424242);
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 1500; ++round) {
    Pairs pairs;
    const std::size_t n_keys = below(30);
    const std::size_t max_len = round % 5 == 0 ? 40 : 5;  // some long keys share long chains
    for (std::size_t k = 0; k < n_keys; ++k) {
      std::u32string key;
      if (k > 0 && below(3) == 0) key = pairs[below(k)].first;  // a prefix, a repeat or an extension
      const std::size_t len = below(max_len + 1);
      if (below(2) == 0 && !key.empty()) key.resize(below(key.size() + 1));
      for (std::size_t i = 0; i < len && key.size() < max_len; ++i) key += letters[below(letters.size())];
      const std::u32string value = below(4) == 0 ? std::u32string(1, 0xE000 + static_cast<char32_t>(k)) : values[below(values.size())];
      pairs.emplace_back(key, value);
    }
    std::vector<std::pair<std::string, std::string>> owned;
    for (const auto& [key, value] : pairs) owned.emplace_back(utf8_of(key), utf8_of(value));
    const MorphemeTrie trie = MorphemeTrie::build(std::vector<MorphemeTrie::Pair>(owned.begin(), owned.end()));
    ASSERT_EQ(trie.entry_count(), pairs.size());
    for (int t = 0; t < 6; ++t) {
      std::u32string text;
      const std::size_t len = below(60);
      for (std::size_t i = 0; i < len; ++i) {
        // Now and then a whole key, so that long keys match too.
        if (!pairs.empty() && below(8) == 0) {
          text += pairs[below(pairs.size())].first;
        } else {
          text += letters[below(letters.size())];
        }
      }
      const std::u32string expected = pairs.empty() ? text : support::reference_replace(pairs, text);
      support::for_each_width(text, [&](auto units) {
        std::u32string out = U"kept";
        char32_t max_char = 0;
        trie.replace_longest(units, out, max_char);
        expect_kernel_output(out, 4, max_char, expected, false, "round " + std::to_string(round));
      });
    }
  }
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

// (morpheme, code) pairs of a map, or (code, morpheme) ones, in map order.
Pairs pairs_of(const MorphemeMap& map, bool reversed) {
  Pairs pairs;
  for (const auto& [morpheme, code] : map) {
    if (reversed) {
      pairs.emplace_back(points_of(code), points_of(morpheme));
    } else {
      pairs.emplace_back(points_of(morpheme), points_of(code));
    }
  }
  return pairs;
}

// Decoding is its three stages as plain definitions; encoding is the trie's
// definition over the normalized text; the roundtrip is the normalized text
// against decode(encode(text)). The UTF-8 forms give the same code points.
TEST(UnitKernels, CodecMatchesTheDefinitions) {
  const MorphemeMap map = sample_map();
  const Pairs forward = pairs_of(map, false);
  const Pairs reverse = pairs_of(map, true);
  Texts texts(17);
  const std::vector<char32_t> codes = {0xE000, 0xE001, 0xE002, 0xE003, 0xE004, 0xE005, 0xE006, 0xE007, 0xE008,
                                       0xF0000};
  for (const NormalizationLevel level :
       {NormalizationLevel::Light, NormalizationLevel::Medium, NormalizationLevel::Aggressive}) {
    const talvik::SarfCodec codec(map, level);
    for (int round = 0; round < 2000; ++round) {
      std::u32string text = texts.next(false);
      for (std::size_t i = 0; i < text.size(); i += 1 + texts.below(4)) text[i] = codes[texts.below(codes.size())];
      const std::string context = "round " + std::to_string(round);
      const std::u32string decoded_text = support::reference_postprocess(
          support::reference_replace(reverse, support::reference_decode_bytes(text)));
      std::u32string normalized;
      char32_t ignored = 0;
      codec.normalize(std::span<const char32_t>(text), normalized, ignored);
      const std::u32string encoded_text = support::reference_replace(forward, normalized);
      const std::u32string roundtrip_text = support::reference_postprocess(
          support::reference_replace(reverse, support::reference_decode_bytes(encoded_text)));
      support::for_each_width(text, [&](auto units) {
        std::u32string out = U"p";
        char32_t max_char = 0;
        codec.decode(units, out, max_char);
        expect_kernel_output(out, 1, max_char, decoded_text, false, "decode " + context);
        out.resize(1);  // (assigning a literal again trips a false -Wrestrict in g++ 12)
        max_char = 0;
        codec.encode(units, out, max_char);
        expect_kernel_output(out, 1, max_char, encoded_text, false, "encode " + context);
        talvik::UnitsResult expected, decoded;
        const bool matches = codec.roundtrip(units, expected, decoded);
        ASSERT_FALSE(expected.is_narrow || decoded.is_narrow) << context;
        expect_kernel_output(expected.wide.text(), 0, expected.max_char, normalized, false, "roundtrip " + context);
        expect_kernel_output(decoded.wide.text(), 0, decoded.max_char, roundtrip_text, false, "roundtrip " + context);
        ASSERT_EQ(matches, normalized == roundtrip_text) << context;
      });
      const std::string utf8 = utf8_of(text);
      ASSERT_EQ(codec.decode(utf8), utf8_of(decoded_text)) << context;
      ASSERT_EQ(codec.encode(utf8), utf8_of(encoded_text)) << context;
      const talvik::RoundtripResult r = codec.roundtrip(utf8);
      ASSERT_EQ(r.expected, utf8_of(normalized)) << context;
      ASSERT_EQ(r.decoded, utf8_of(roundtrip_text)) << context;
      ASSERT_EQ(r.matches, normalized == roundtrip_text) << context;
    }
  }
}

// The clean-up against its eight rules as regular expressions, in 32-bit and
// 16-bit units, on texts dense in the characters the rules look at.
TEST(UnitKernels, PostprocessMatchesTheRules) {
  const std::vector<std::u32string> parts = {U" ",      U"  ",     U"\u0628", U"\u064E", U"\u0670", U"1", U"\u0661",
                                             U".",      U"?",      U"\u061F", U"@",      U":",      U"//", U"ab",
                                             U"txt",    U"\n",     U"\u3000", U"x",      U"\u00A0", U"v", U"://",
                                             U"\u0656", U"\u06F1", U"\u001F", U"\U0001F600"};
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    std::u32string text;
    const std::size_t n = rng() % 16;
    for (std::size_t i = 0; i < n; ++i) text += parts[rng() % parts.size()];
    const std::u32string expected = support::reference_postprocess(text);
    std::u32string wide = text;
    wide.resize(talvik::postprocess(std::span<char32_t>(wide)));
    ASSERT_EQ(wide, expected) << utf8_of(text);
    if (text.find(U'\U0001F600') == std::u32string::npos) {
      std::u16string narrow(text.begin(), text.end());
      narrow.resize(talvik::postprocess(std::span<char16_t>(narrow)));
      ASSERT_EQ(std::u32string(narrow.begin(), narrow.end()), expected) << utf8_of(text);
    }
  }
}

// The roundtrip of a text of a million code points or more, which holds its
// intermediate texts in 16-bit units exactly when the normalized text and the
// map allow, gives the normalized text and decode(encode(text)), on texts of
// every width (Latin-1, up to U+FFFF, astral) and maps whose codes or
// morphemes stay below U+10000 or not.
TEST(UnitKernels, LongRoundtripMatchesItsParts) {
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
  constexpr std::size_t kLong = (std::size_t{1} << 20) + 5;
  Texts texts(23);
  for (const Case& c : cases) {
    for (const NormalizationLevel level : {NormalizationLevel::Light, NormalizationLevel::Medium}) {
      const talvik::SarfCodec codec(*c.map, level);
      for (int round = 0; round < 6; ++round) {
        std::u32string piece = texts.next(false) + U" ";
        const char32_t top = std::array<char32_t, 3>{0xFF, 0xFFFF, 0x10FFFF}[round % 3];
        for (char32_t& ch : piece) {
          if (ch > top) ch = U'\u0627';
        }
        if (top > 0xFF) {
          for (std::size_t i = 0; i < piece.size(); i += 1 + texts.below(6)) {
            const char32_t code = codes[texts.below(codes.size())];
            if (code <= top) piece[i] = code;
          }
        }
        std::u32string text;
        while (text.size() < kLong) text += piece;
        const std::string context = std::string(c.name) + " round " + std::to_string(round);
        std::u32string normalized, encoded, expected_decoded;
        char32_t normalized_max = 0, ignored = 0, decoded_max = 0;
        codec.normalize(std::span<const char32_t>(text), normalized, normalized_max);
        codec.encode(std::span<const char32_t>(text), encoded, ignored);
        codec.decode(std::span<const char32_t>(encoded), expected_decoded, decoded_max);
        support::for_each_width(text, [&](auto units) {
          talvik::UnitsResult expected, decoded;
          const bool matches = codec.roundtrip(units, expected, decoded);
          const auto points = [](talvik::UnitsResult& r) {
            return r.is_narrow ? std::u32string(r.narrow.begin(), r.narrow.end()) : r.wide.text();
          };
          ASSERT_EQ(expected.max_char, normalized_max) << context;
          ASSERT_EQ(points(expected), normalized) << context;
          ASSERT_EQ(points(decoded), expected_decoded) << context;
          ASSERT_EQ(decoded.max_char, decoded_max) << context;
          ASSERT_EQ(matches, normalized == expected_decoded) << context;
          const bool narrow = c.narrow_map && normalized_max <= 0xFFFF;
          ASSERT_EQ(expected.is_narrow, narrow) << context;
          ASSERT_EQ(decoded.is_narrow, narrow) << context;
        });
      }
    }
  }
}

}  // namespace
