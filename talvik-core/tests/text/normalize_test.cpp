/*
 * Tests the three normalization entry points (by level, per character, and the full settings
 * pipeline) and the Normalizer kernel, partly with hand-written tables and mostly against
 * code-point references from support on seeded random text. UTF-8 input reaches a reference
 * escaped, with ill-formed bytes turned into lone surrogates, and comes back unescaped, so one
 * reference covers both well-formed and ill-formed text. TextGenerator draws UTF-8 or code-point
 * texts from a pool of relevant characters, and ExactBuffer holds inputs in the tests that check
 * nothing is read past the end.
 */
#include "talvik/text/normalize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/normalize_reference.hpp"
#include "support/support.hpp"
#include "talvik/text/utf8.hpp"

namespace {

using support::cps;
using support::ExactBuffer;
namespace reference = support::reference;
using talvik::NormalizationLevel;
using talvik::NormalizationSettings;
using talvik::normalize_chars;
using talvik::normalize_with_level;
using talvik::normalize_with_settings;

// Renders every byte as two uppercase hex digits and a space, e.g. "\xC3\xA9" becomes "C3 A9 ", so
// failure messages stay readable whatever bytes the input holds.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : s) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

// The three levels that every level test loops over.
constexpr NormalizationLevel kLevels[] = {NormalizationLevel::Light, NormalizationLevel::Medium,
                                          NormalizationLevel::Aggressive};

// ---- UTF-8 against the references --------------------------------------------------
//
// The references work on code points. A UTF-8 text reaches them with each byte
// of an ill-formed subpart as a lone surrogate U+DC80..U+DCFF, which no rule
// matches, and comes back with those bytes as they were: so the references say
// that ill-formed bytes pass through unchanged.

std::u32string escaped(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = talvik::utf8::decode(s, i);
    if (d.valid) {
      out += d.cp;
    } else {
      // An ill-formed subpart of d.len bytes adds one code point per byte, U+DC00 plus the byte; a
      // lone 0xFF byte becomes U+DCFF.
      for (std::size_t k = 0; k < d.len; ++k) out += 0xDC00 + static_cast<unsigned char>(s[i + k]);
    }
    i += d.len;
  }
  return out;
}

std::string unescaped(std::u32string_view points) {
  std::string out;
  for (const char32_t c : points) {
    // The inverse of escaped: only U+DC80..U+DCFF go back to raw bytes, and every other code point
    // is encoded with utf8::append.
    if (c >= 0xDC80 && c <= 0xDCFF) {
      out += static_cast<char>(c - 0xDC00);
    } else {
      talvik::utf8::append(out, c);
    }
  }
  return out;
}

// The three wrappers all escape the text, run the matching reference and unescape the result, so
// they can be compared byte for byte with the UTF-8 functions.
std::string level_reference(std::string_view text, NormalizationLevel level) {
  return unescaped(reference::by_level(escaped(text), level));
}

std::string chars_reference(std::string_view text, const NormalizationSettings& s) {
  return unescaped(reference::by_chars(escaped(text), s));
}

std::string settings_reference(std::string_view text, const NormalizationSettings& s) {
  return unescaped(reference::by_settings(escaped(text), s));
}

// ---- generated text ------------------------------------------------------------

// The characters the folds care about, their neighbours, and a little of
// everything else (controls, whitespace, PUA, astral).
std::vector<char32_t> interesting_code_points() {
  std::vector<char32_t> v;
  for (char32_t c = 0x0600; c <= 0x06FF; ++c) v.push_back(c);  // the whole Arabic block
  for (char32_t c = 0x200B; c <= 0x200F; ++c) v.push_back(c);
  for (char32_t c = 0x2060; c <= 0x2064; ++c) v.push_back(c);
  for (char32_t c = 0x2066; c <= 0x2069; ++c) v.push_back(c);
  for (char32_t c = 0x2028; c <= 0x202F; ++c) v.push_back(c);
  for (char32_t c = 0x2010; c <= 0x2019; ++c) v.push_back(c);
  for (char32_t c : {0x0000, 0x0001, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x001F, 0x0020, 0x007F, 0x0080,
                     0x0085, 0x009F, 0x00A0, 0x02BB, 0x02BC, 0x0301, 0x1680, 0x2000, 0x200A, 0x201B, 0x205F,
                     0x2065, 0x206A, 0x2212, 0x3000, 0xE000, 0xF8FF, 0xFB50, 0xFE58, 0xFE63, 0xFEFB, 0xFEFE,
                     0xFEFF, 0xFF07, 0xFF0D, 0xFFFD, 0x1F600, 0xF0000, 0x10FFFF, 0x00AD, 0x00C5, 0x00E9, 0x00FF,
                     0x0100, 0x07FF, 0x0800}) {
    // The pool may hold a code point twice, which only makes that point more likely to be drawn.
    v.push_back(c);
  }
  return v;
}

// Fragments that are not well-formed UTF-8 on their own.
const std::vector<std::string>& ill_formed_fragments() {
  // Static, so the vector is built once and the returned reference stays valid for every caller.
  static const std::vector<std::string> fragments = {
      "\x80", "\xBF", "\xC0", "\xC1\xBF", "\xD8", "\xD9", "\xDA", "\xDB", "\xE2", "\xE2\x80", "\xE2\x81",
      "\xEF\xBB", "\xED\xA0\x80", "\xE0\x80\xAF", "\xF0\x9F", "\xF0\x9F\x98", "\xF4\x90\x80\x80", "\xF8", "\xFF",
  };
  return fragments;
}

class TextGenerator {
 public:
  // A fixed seed makes each test's sequence of texts and settings repeat exactly from run to run.
  explicit TextGenerator(std::uint32_t seed) : rng_(seed), pool_(interesting_code_points()) {}

  std::string text(bool ill_formed) {
    std::string out;
    // Each piece is one of ten kinds: kind 0 is an ASCII run, kind 1 is an ill-formed fragment
    // only when ill_formed is set, and every other kind (and kind 1 otherwise) is a single pool
    // code point encoded as UTF-8.
    const int pieces = pick(0, 30);
    for (int p = 0; p < pieces; ++p) {
      const int kind = pick(0, 9);
      if (kind == 0) {
        // An ASCII run long enough to cross the eight-byte copies at any offset.
        const int len = pick(1, 20);
        // About one byte in ten is any ASCII byte, controls included; the rest are printable,
        // 0x20..0x7E.
        for (int k = 0; k < len; ++k) out += static_cast<char>(pick(0, 9) == 0 ? pick(0, 0x7F) : pick(0x20, 0x7E));
      } else if (ill_formed && kind == 1) {
        const auto& f = ill_formed_fragments();
        out += f[static_cast<std::size_t>(pick(0, static_cast<int>(f.size()) - 1))];
      } else {
        talvik::utf8::append(out, pool_[static_cast<std::size_t>(pick(0, static_cast<int>(pool_.size()) - 1))]);
      }
    }
    return out;
  }

  // Code points below a ceiling drawn at random (U+00FF, U+FFFF or none), so
  // that every unit width gets texts; with `surrogates`, now and then a lone one.
  std::u32string points(bool surrogates) {
    static constexpr char32_t kCeilings[] = {0xFF, 0xFFFF, 0x10FFFF};
    // A ceiling of 0xFF gives texts that fit one byte per unit, 0xFFFF texts that fit two, and
    // 0x10FFFF anything.
    const char32_t ceiling = kCeilings[pick(0, 2)];
    std::u32string out;
    const int len = pick(0, 40);
    // A drawn point above the ceiling is thrown away and drawn again, so each text ends with
    // exactly len points.
    while (static_cast<int>(out.size()) < len) {
      const char32_t c = surrogates && pick(0, 15) == 0
                             ? static_cast<char32_t>(pick(0xD800, 0xDFFF))
                             : pool_[static_cast<std::size_t>(pick(0, static_cast<int>(pool_.size()) - 1))];
      if (c <= ceiling && (ceiling > 0xFF || !talvik::utf8::is_surrogate(c))) out += c;
    }
    return out;
  }

  // Draws from the same engine, so settings and texts interleave in one reproducible sequence.
  NormalizationSettings settings() { return support::random_settings(rng_); }

 private:
  // Both bounds are inclusive: pick(0, 9) yields ten values.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::mt19937 rng_;
  std::vector<char32_t> pool_;
};

// ---- levels ----------------------------------------------------------------------

TEST(ParseLevel, OnlyExactNamesSelectLightOrAggressive) {
  // Only the three exact lowercase names select a level; a change of case, a trailing space, an
  // empty string or an unknown word all fall back to Medium.
  const std::pair<std::string_view, NormalizationLevel> cases[] = {
      {"light", NormalizationLevel::Light},       {"medium", NormalizationLevel::Medium},
      {"aggressive", NormalizationLevel::Aggressive}, {"Aggressive", NormalizationLevel::Medium},
      {"LIGHT", NormalizationLevel::Medium},      {"light ", NormalizationLevel::Medium},
      {"", NormalizationLevel::Medium},           {"strong", NormalizationLevel::Medium},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(talvik::parse_level(name), level) << name;
  // level_name must round-trip through parse_level for every level.
  for (NormalizationLevel level : kLevels) EXPECT_EQ(talvik::parse_level(talvik::level_name(level)), level);
}

TEST(NormalizeWithLevel, FoldsByLevel) {
  struct Case {
    std::string in;
    std::string light, medium, aggressive;
  };
  // The rows show what each level adds: U+0629 folds only at Aggressive, U+0624, U+0626 and U+0671
  // fold from Medium up, while U+0649, U+0663, the hamza alefs and U+0640 fold at every level;
  // U+06F3 is never changed.
  const Case cases[] = {
      {"", "", "", ""},
      {cps({0x0629}), cps({0x0629}), cps({0x0629}), cps({0x0647})},
      {cps({0x0649}), cps({0x064A}), cps({0x064A}), cps({0x064A})},
      {cps({0x0663, 0x06F3}), "3" + cps({0x06F3}), "3" + cps({0x06F3}), "3" + cps({0x06F3})},
      {cps({0x0623, 0x0625, 0x0622}), cps({0x0627, 0x0627, 0x0627}), cps({0x0627, 0x0627, 0x0627}),
       cps({0x0627, 0x0627, 0x0627})},
      {cps({0x0624, 0x0626, 0x0671}), cps({0x0624, 0x0626, 0x0671}), cps({0x0648, 0x064A, 0x0627}),
       cps({0x0648, 0x064A, 0x0627})},
      // Marks U+064B..U+0652 and U+0670 go; U+0653..U+0656 stay.
      {cps({0x0628, 0x064B, 0x0652, 0x0670, 0x0653, 0x0654, 0x0655, 0x0656}),
       cps({0x0628, 0x0653, 0x0654, 0x0655, 0x0656}), cps({0x0628, 0x0653, 0x0654, 0x0655, 0x0656}),
       cps({0x0628, 0x0653, 0x0654, 0x0655, 0x0656})},
      {cps({0x0643, 0x0640, 0x0640, 0x062A, 0x0627, 0x0628}), cps({0x0643, 0x062A, 0x0627, 0x0628}),
       cps({0x0643, 0x062A, 0x0627, 0x0628}), cps({0x0643, 0x062A, 0x0627, 0x0628})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_with_level(c.in, NormalizationLevel::Light), c.light) << hex(c.in);
    EXPECT_EQ(normalize_with_level(c.in, NormalizationLevel::Medium), c.medium) << hex(c.in);
    EXPECT_EQ(normalize_with_level(c.in, NormalizationLevel::Aggressive), c.aggressive) << hex(c.in);
  }
}

TEST(NormalizeWithLevel, TouchesOnlyTheInvisibleFormattingCharacters) {
  const std::string b = cps({0x0628});
  // Kept at every level: spacing, carriage returns, LRM/RLM, word joiner, controls.
  const std::string kept =
      "  " + b + "  " + b + "\r\n\t" + cps({0x200E, 0x200F, 0x2060, 0x0000, 0x007F, 0x0085}) + " ";
  // Invisible characters vanish between two letters at every level, while the neighbours of their
  // ranges are all kept.
  const std::string invisible = cps({0x200B, 0x200C, 0x200D, 0xFEFF, 0x202A, 0x202B, 0x202E, 0x2066, 0x2069});
  const std::string neighbours = cps({0x2065, 0x206A, 0x2029, 0x202F});
  for (NormalizationLevel level : kLevels) {
    EXPECT_EQ(normalize_with_level(kept, level), kept);
    EXPECT_EQ(normalize_with_level(b + invisible + b, level), b + b);
    EXPECT_EQ(normalize_with_level(neighbours, level), neighbours);
  }
}

// The fused pass against the eight passes, on generated text.
TEST(NormalizeWithLevel, MatchesStepByStepDefinition) {
  // Twenty thousand seeded texts of well-formed UTF-8, each checked at all three levels.
  TextGenerator gen(20240611);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = gen.text(false);
    for (NormalizationLevel level : kLevels) {
      const std::string got = normalize_with_level(text, level);
      ASSERT_EQ(got, level_reference(text, level)) << "level " << int(level) << " input " << hex(text);
      // A level never makes the UTF-8 longer than its input.
      ASSERT_LE(got.size(), text.size());
    }
  }
}

// Ill-formed bytes pass through unchanged and nothing is read past the end
// (every prefix, so truncated sequences sit at the very end too).
TEST(NormalizeWithLevel, IllFormedBytesPassThroughInBounds) {
  TextGenerator gen(7);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = gen.text(true);
    // Cuts run from 0 to the full size, so the empty prefix and the whole text are both covered.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      // Each prefix gets its own ExactBuffer, so a sequence cut short sits at the very end of what
      // is passed in.
      const ExactBuffer buffer(std::string_view(text).substr(0, cut));
      for (NormalizationLevel level : kLevels) {
        ASSERT_EQ(normalize_with_level(buffer.view(), level), level_reference(buffer.view(), level))
            << hex(buffer.view());
      }
    }
  }
  // Each fragment on its own must come back byte for byte at every level.
  for (const std::string& f : ill_formed_fragments()) {
    for (NormalizationLevel level : kLevels) EXPECT_EQ(normalize_with_level(f, level), f) << hex(f);
  }
}

// ---- the settings record ------------------------------------------------------------

TEST(NormalizationSettings, FixedTables) {
  for (char32_t c : {0x0623, 0x0625, 0x0622, 0x0671}) EXPECT_EQ(NormalizationSettings::alef_table(c), 0x0627U);
  // Digits map by offset: U+0660 + k becomes '0' + k for k from 0 to 9.
  for (char32_t k = 0; k <= 9; ++k) EXPECT_EQ(NormalizationSettings::digit_table(0x0660 + k), U'0' + k);
  for (char32_t c : {0x2019, 0x2018, 0x201B, 0x02BC, 0x02BB, 0xFF07}) {
    EXPECT_EQ(NormalizationSettings::apostrophe_table(c), U'\'');
  }
  for (char32_t c : {0x2010, 0x2011, 0x2012, 0x2013, 0x2014, 0x2015, 0x2212, 0xFE58, 0xFE63, 0xFF0D}) {
    EXPECT_EQ(NormalizationSettings::dash_table(c), U'-');
  }
  // Neighbours and the other tables' keys are outside each table.
  for (char32_t c : {0x0621, 0x0624, 0x0626, 0x0627, 0x0670, 0x0672, 0x065F, 0x066A, 0x06F0, 0x201A, 0x201C,
                     0x02BA, 0x02BD, 0x2016, 0x200F, 0x2211, 0xFF0C, 0x27, 0x2D, 0x30}) {
    // Each table is expected to answer 0 for a key it does not hold, so a sum of zero means none
    // of the four tables claims the point.
    const int hits = (NormalizationSettings::alef_table(c) != 0) + (NormalizationSettings::digit_table(c) != 0) +
                     (NormalizationSettings::apostrophe_table(c) != 0) + (NormalizationSettings::dash_table(c) != 0);
    EXPECT_EQ(hits, 0) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(NormalizeChars, DefaultSettings) {
  // The cases show what a default record does: it drops U+0640, zero-width and bidi formatting
  // characters, and C0/C1 controls other than tab, newline and carriage return, but maps no
  // letters, digits or punctuation.
  const NormalizationSettings defaults;
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {cps({0x0643, 0x0640, 0x062A, 0x0640}), cps({0x0643, 0x062A})},
      {cps({0x0623, 0x0629, 0x0649, 0x0663, 0x064E, 0x066B, 0x2019, 0x2013}),
       cps({0x0623, 0x0629, 0x0649, 0x0663, 0x064E, 0x066B, 0x2019, 0x2013})},
      {"a" + cps({0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x2060, 0x2064, 0xFEFF}) + "b", "ab"},
      {"a\x0C" "b\t\n\r" + cps({0x0000, 0x001F, 0x007F, 0x0080, 0x0085, 0x009F, 0x202A, 0x202E, 0x2066, 0x2069}) + "c",
       "ab\t\n\rc"},
      {cps({0x2065, 0x206A, 0x00A0, 0x0020, 0x2028}), cps({0x2065, 0x206A, 0x00A0, 0x0020, 0x2028})},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(normalize_chars(in, defaults), expected) << hex(in);
}

TEST(NormalizeChars, ZeroWidthAndControlModes) {
  // zero_width_mode 0 drops all five points, 1 keeps only U+200D, and 2 or more keeps them all;
  // control_char_mode 0 keeps controls, 1 drops them, and 2 or more puts one space in place of
  // each, hence four spaces for four controls.
  const std::string zw = cps({0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF});
  const std::string controls = "\x01" + cps({0x0085, 0x202E}) + "\x7F";
  struct Case {
    std::uint8_t zero_width_mode, control_char_mode;
    std::string zw_out, controls_out;
  };
  const Case cases[] = {
      {0, 0, "", controls},
      {1, 1, cps({0x200D}), ""},
      {2, 2, zw, "    "},
      {3, 3, zw, "    "},  // above 2 behaves like 2
      {255, 255, zw, "    "},
  };
  for (const Case& c : cases) {
    NormalizationSettings s;
    s.zero_width_mode = c.zero_width_mode;
    s.control_char_mode = c.control_char_mode;
    EXPECT_EQ(normalize_chars("a" + zw + "b", s), "a" + c.zw_out + "b") << int(c.zero_width_mode);
    EXPECT_EQ(normalize_chars("a" + controls + "b", s), "a" + c.controls_out + "b") << int(c.control_char_mode);
    // Tab, newline and carriage return survive every control mode.
    EXPECT_EQ(normalize_chars("\t\n\r", s), "\t\n\r");
  }
}

TEST(NormalizeChars, EachMappingFlag) {
  struct Case {
    // A pointer to a member lets each row switch on a single flag in a default record.
    bool NormalizationSettings::*flag;
    std::string in, out;
  };
  const Case cases[] = {
      {&NormalizationSettings::normalize_alef, cps({0x0623, 0x0625, 0x0622, 0x0671}),
       cps({0x0627, 0x0627, 0x0627, 0x0627})},
      {&NormalizationSettings::normalize_taa_marbouta, cps({0x0629}), cps({0x0647})},
      {&NormalizationSettings::normalize_alef_maqsura, cps({0x0649}), cps({0x064A})},
      {&NormalizationSettings::normalize_digits, cps({0x0660, 0x0665, 0x0669, 0x06F5}), "059" + cps({0x06F5})},
      {&NormalizationSettings::normalize_apostrophes, cps({0x2019, 0x2018, 0x201B, 0x02BC, 0x02BB, 0xFF07, 0x201C}),
       "''''''" + cps({0x201C})},
      {&NormalizationSettings::normalize_dashes,
       cps({0x2010, 0x2011, 0x2012, 0x2013, 0x2014, 0x2015, 0x2212, 0xFE58, 0xFE63, 0xFF0D, 0x2016}),
       "----------" + cps({0x2016})},
      {&NormalizationSettings::normalize_decimal_separator, cps({0x0663, 0x066B, 0x0665, 0x066C}),
       cps({0x0663}) + "." + cps({0x0665, 0x066C})},
      // The wider mark range: U+0653..U+0656 go too, U+0657 stays.
      {&NormalizationSettings::strip_diacritics, cps({0x0628, 0x064B, 0x0652, 0x0653, 0x0656, 0x0657, 0x0670}),
       cps({0x0628, 0x0657})},
  };
  for (const Case& c : cases) {
    NormalizationSettings on;
    on.*c.flag = true;
    EXPECT_EQ(normalize_chars(c.in, on), c.out) << hex(c.in);
    // With a default record the same input comes back unchanged, so the mapping is due to that one
    // flag alone.
    EXPECT_EQ(normalize_chars(c.in, NormalizationSettings{}), c.in) << hex(c.in);
  }
}

// With every switch on, each code point takes exactly one mapping: the result
// of one is never looked up again.
TEST(NormalizeChars, MappingsDoNotChain) {
  NormalizationSettings all;
  // Every mapping flag is switched on at once.
  all.normalize_alef = all.normalize_taa_marbouta = all.normalize_alef_maqsura = all.strip_diacritics = true;
  all.normalize_digits = all.normalize_apostrophes = all.normalize_dashes = all.normalize_decimal_separator = true;
  // Row one shows U+0671 becoming U+0627 without being looked up again; row two shows U+066B
  // becoming '.' next to mapped digits; row three drops U+0640 and U+064B; row four shows mapping
  // targets passing through untouched.
  const std::pair<std::string, std::string> cases[] = {
      {cps({0x0671, 0x0629, 0x0649}), cps({0x0627, 0x0647, 0x064A})},
      {cps({0x0660, 0x066B, 0x0669}), "0.9"},
      {cps({0x2019, 0x2212, 0x0640, 0x064B}), "'-"},
      {cps({0x0627, 0x0647, 0x064A, 0x0648}), cps({0x0627, 0x0647, 0x064A, 0x0648})},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(normalize_chars(in, all), expected) << hex(in);
}

// The fast paths (ASCII words, untouched Arabic) against the rules applied one
// code point at a time, for random records and text, ill-formed bytes included.
TEST(NormalizeChars, MatchesPerCodePointRules) {
  // Every fourth round adds ill-formed fragments, and each settings record is random.
  TextGenerator gen(99);
  for (int round = 0; round < 20000; ++round) {
    const NormalizationSettings s = gen.settings();
    const std::string text = gen.text(round % 4 == 0);
    const ExactBuffer buffer(text);
    const std::string got = normalize_chars(buffer.view(), s);
    ASSERT_EQ(got, chars_reference(text, s)) << hex(text);
    // Character mappings never make the UTF-8 longer than the input.
    ASSERT_LE(got.size(), text.size());
  }
}

// ---- the full settings pipeline ------------------------------------------------------

TEST(NormalizeWithSettings, WhitespaceModes) {
  struct Case {
    std::uint8_t mode;
    std::string in, out;
  };
  // Mode 0 changes nothing; mode 1 collapses every whitespace run, Unicode spaces and line breaks
  // included, into one space and trims both ends; mode 2 keeps each \n (with \r\n counting as one)
  // but collapses spaces around it, keeps a lone \r as plain whitespace, and trims blank lines at
  // both ends.
  const Case cases[] = {
      {0, " a\t\n b  ", " a\t\n b  "},
      {1, " a\t\n b  ", "a b"},
      {1, " \t\n\r " + cps({0x3000, 0x00A0, 0x2028}), ""},
      {1, "a" + cps({0x2000, 0x200A, 0x205F, 0x1680}) + "b\r\nc", "a b c"},
      {1, "", ""},
      {2, "a \r\n  b", "a \n b"},
      {2, "a\n\n\nb", "a\n\n\nb"},
      {2, "\n \n a \n\n", "a"},
      {2, "a\rb", "a b"},           // a lone carriage return is ordinary whitespace
      {2, "a\r\r\nb", "a \nb"},
      {2, "a\n\r\n\rb", "a\n\n b"},
      {2, "a" + cps({0x2029}) + "\n" + cps({0x3000}) + "b", "a \n b"},
      {7, "a \r\n  b", "a \n b"},  // above 2 behaves like 2
  };
  for (const Case& c : cases) {
    NormalizationSettings s;
    s.whitespace_mode = c.mode;
    EXPECT_EQ(normalize_with_settings(c.in, s), c.out) << int(c.mode) << ": " << hex(c.in);
  }
}

// The stages run in order: form, then characters, then whitespace.
TEST(NormalizeWithSettings, StagesInOrder) {
  // U+0627 followed by the combining madda U+0653, which the composing forms join into U+0622.
  const std::string alef_madda_decomposed = cps({0x0627, 0x0653});
  struct Case {
    std::uint8_t form;
    bool normalize_alef;
    std::uint8_t control_char_mode, whitespace_mode, zero_width_mode;
    std::string in, out;
  };
  // Row three gives U+0627 only because composition to U+0622 happens before the alef fold; the
  // control rows show a control removed or replaced before the whitespace stage sees it, and form
  // 2 can expand one point, e.g. U+FDF2 into four letters.
  const Case cases[] = {
      {0, true, 1, 0, 0, alef_madda_decomposed, alef_madda_decomposed},
      {1, false, 1, 0, 0, alef_madda_decomposed, cps({0x0622})},
      {1, true, 1, 0, 0, alef_madda_decomposed, cps({0x0627})},
      {2, true, 1, 0, 0, cps({0x0628}) + alef_madda_decomposed, cps({0x0628, 0x0627})},
      {1, false, 1, 0, 0, cps({0xFEFB}), cps({0xFEFB})},
      {2, false, 1, 0, 0, cps({0xFEFB}), cps({0x0644, 0x0627})},
      {9, false, 1, 0, 0, cps({0xFEFB}), cps({0x0644, 0x0627})},  // above 2 behaves like 2
      {2, true, 1, 0, 0, cps({0xFDF2}), cps({0x0627, 0x0644, 0x0644, 0x0647})},  // the form may lengthen
      {2, false, 1, 1, 0, "a" + cps({0x2003}) + "b", "a b"},                     // NFKC gives U+0020
      {0, false, 2, 1, 0, "a " + cps({0x202E}) + " b", "a b"},   // the control's space joins the run
      {0, false, 1, 1, 0, "a" + cps({0x0085}) + "b", "ab"},     // U+0085 removed as a control first
      {0, false, 0, 1, 0, "a" + cps({0x0085}) + "b", "a b"},    // kept, it is whitespace
      {0, false, 1, 1, 2, "a" + cps({0x200B}) + " b", "a" + cps({0x200B}) + " b"},  // U+200B is not whitespace
      {0, false, 1, 1, 0, " " + cps({0x200B}) + " ", ""},
  };
  for (const Case& c : cases) {
    NormalizationSettings s;
    s.unicode_form = c.form;
    s.normalize_alef = c.normalize_alef;
    s.control_char_mode = c.control_char_mode;
    s.whitespace_mode = c.whitespace_mode;
    s.zero_width_mode = c.zero_width_mode;
    EXPECT_EQ(normalize_with_settings(c.in, s), c.out) << hex(c.in);
  }
}

// The forms never compose across ill-formed bytes, which pass through unchanged.
TEST(NormalizeWithSettings, IllFormedBytesPassThroughEveryStage) {
  NormalizationSettings s;
  s.unicode_form = 1;
  s.whitespace_mode = 2;
  // Composition still works between ill-formed bytes.
  EXPECT_EQ(normalize_with_settings("\xFF" + cps({0x0627, 0x0653}) + "\xD8", s), "\xFF" + cps({0x0622}) + "\xD8");
  // A combining mark after an ill-formed byte stays uncomposed, because the byte separates it from
  // "A".
  EXPECT_EQ(normalize_with_settings("A\xFF" + cps({0x0301}), s), "A\xFF" + cps({0x0301}));
  EXPECT_EQ(normalize_with_settings("A" + cps({0x0301}), s), cps({0x00C1}));
  // The leading space is trimmed and the two inner spaces collapse, even though ill-formed bytes
  // sit at both ends.
  EXPECT_EQ(normalize_with_settings(" \xE2\x80  \xC2", s), "\xE2\x80 \xC2");

  TextGenerator gen(3);
  for (int round = 0; round < 4000; ++round) {
    NormalizationSettings r = gen.settings();
    // round % 4 cycles through forms 0..3, so 3 tests values above 2; round / 4 does the same for
    // whitespace_mode.
    r.unicode_form = static_cast<std::uint8_t>(round % 4);
    r.whitespace_mode = static_cast<std::uint8_t>((round / 4) % 4);
    const std::string text = gen.text(round % 2 == 0);
    const ExactBuffer buffer(text);
    const std::string got = normalize_with_settings(buffer.view(), r);
    ASSERT_EQ(got, settings_reference(text, r)) << hex(text);
    // Well-formed input must give well-formed output.
    if (talvik::utf8::is_valid(text)) {
      ASSERT_TRUE(talvik::utf8::is_valid(got)) << hex(text);
    }
  }
}

TEST(NormalizeWithSettings, EmptyTextStaysEmpty) {
  // Every form and whitespace mode from 0 to 2 is tried on the empty text.
  for (std::uint8_t form = 0; form <= 2; ++form) {
    for (std::uint8_t ws = 0; ws <= 2; ++ws) {
      NormalizationSettings s;
      s.unicode_form = form;
      s.whitespace_mode = ws;
      EXPECT_EQ(normalize_with_settings("", s), "");
    }
  }
}

// ---- the kernel over code units ---------------------------------------------------------

std::u32string reference_for(const talvik::Normalizer& normalizer, std::u32string_view text) {
  // Characters breaks out of the switch and reaches the by_chars call below it.
  switch (normalizer.mode()) {
    case talvik::Normalizer::Mode::Level: return reference::by_level(std::u32string(text), normalizer.level());
    case talvik::Normalizer::Mode::Settings: return reference::by_settings(text, normalizer.settings());
    case talvik::Normalizer::Mode::Characters: break;
  }
  return reference::by_chars(text, normalizer.settings());
}

// Every mode against its reference, with the text in every unit that holds
// it, lone surrogates passing through. The result is appended behind what
// `out` held, and max_char is raised to the width class of the widest code
// point appended, or to the surrogate mark.
TEST(NormalizerKernel, EveryModeMatchesItsReferenceInEveryWidth) {
  using talvik::Normalizer;
  TextGenerator gen(5);
  std::vector<Normalizer> modes = {Normalizer(NormalizationLevel::Light), Normalizer(NormalizationLevel::Medium),
                                   Normalizer(NormalizationLevel::Aggressive)};
  // Three level normalizers plus 24 full and 24 per-character ones: 51 modes in all.
  for (int k = 0; k < 24; ++k) {
    const NormalizationSettings s = gen.settings();
    modes.push_back(Normalizer::full(s));
    modes.push_back(Normalizer::per_character(s));
  }
  for (int round = 0; round < 3000; ++round) {
    // Every eighth text may hold lone surrogates.
    const std::u32string text = gen.points(round % 8 == 0);
    for (std::size_t m = 0; m < modes.size(); ++m) {
      const std::u32string expected = reference_for(modes[m], text);
      bool surrogate = false;
      std::uint32_t bits = 0;
      for (const char32_t c : expected) {
        surrogate = surrogate || talvik::utf8::is_surrogate(c);
        bits |= c;
      }
      // The thresholds are powers of two, so the OR of all points is below one exactly when the
      // largest point is; e.g. {0x41, 0xE9} ORs to 0xE9, which gives 0xFF. An empty result has
      // bits 0 and expects 0x7F, and any surrogate overrides the width.
      const char32_t expected_max = surrogate ? talvik::utf8::kHoldsSurrogate
                                    : bits < 0x80 ? 0x7F : bits < 0x100 ? 0xFF : bits < 0x10000 ? 0xFFFF : 0x10FFFF;
      // for_each_width calls the lambda once for each unit type able to hold the text.
      support::for_each_width(text, [&](auto units) {
        const std::string context = "mode " + std::to_string(m) + ", width " + std::to_string(sizeof(units[0])) +
                                    ", input " + hex(support::utf8_of(text));
        // Starting from "kept" checks that the result is appended rather than overwriting.
        std::u32string out = U"kept";
        char32_t max_char = 0;
        modes[m].apply_units(units, out, max_char);
        ASSERT_EQ(out, U"kept" + expected) << context;
        ASSERT_EQ(max_char, expected_max) << context;
      });
      bool latin1 = true;
      for (const char32_t c : text) latin1 = latin1 && c < 0x100;
      // A mode that reports keeps_latin1 must leave any text made only of points below U+0100
      // unchanged.
      if (latin1 && modes[m].keeps_latin1()) {
        ASSERT_EQ(expected, text) << m;
      }
    }
  }
}

// A Normalizer applies exactly the free function its mode names, with the
// level or settings it was built with.
TEST(Normalizer, EachModeIsItsOperation) {
  using talvik::Normalizer;
  // These settings are chosen so that each of the five modes gives a different result on the text
  // below.
  NormalizationSettings s;
  s.unicode_form = 2;
  s.whitespace_mode = 1;
  s.normalize_alef = true;
  const std::string text = "  " + cps({0x0623, 0x064E, 0x0640, 0x0624, 0x0629, 0x0649, 0x0663, 0xFEFB, 0x200C}) + "\f x ";
  struct Case {
    Normalizer normalizer;
    Normalizer::Mode mode;
    std::string expected;
  };
  const Case cases[] = {
      {Normalizer(), Normalizer::Mode::Level, normalize_with_level(text, NormalizationLevel::Medium)},
      {Normalizer(NormalizationLevel::Light), Normalizer::Mode::Level,
       normalize_with_level(text, NormalizationLevel::Light)},
      {Normalizer(NormalizationLevel::Aggressive), Normalizer::Mode::Level,
       normalize_with_level(text, NormalizationLevel::Aggressive)},
      {Normalizer::full(s), Normalizer::Mode::Settings, normalize_with_settings(text, s)},
      {Normalizer::per_character(s), Normalizer::Mode::Characters, normalize_chars(text, s)},
  };
  std::vector<std::string> distinct;
  for (const Case& c : cases) {
    EXPECT_EQ(c.normalizer.mode(), c.mode);
    EXPECT_EQ(c.normalizer(text), c.expected) << static_cast<int>(c.mode);
    EXPECT_EQ(c.normalizer(""), "");
    // Collects each distinct expected result once.
    if (std::find(distinct.begin(), distinct.end(), c.expected) == distinct.end()) distinct.push_back(c.expected);
  }
  EXPECT_EQ(distinct.size(), std::size(cases));  // the text tells every case apart
  EXPECT_EQ(Normalizer(NormalizationLevel::Light).level(), NormalizationLevel::Light);
  EXPECT_TRUE(Normalizer::full(s).settings().normalize_alef);
}

}  // namespace
