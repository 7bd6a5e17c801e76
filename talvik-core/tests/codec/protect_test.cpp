/*
 * Tests span protection and the encoder's protected path. find_all_spans scans text for one kind
 * of span. SpanProtector::protect replaces the accepted spans with placeholders, numbered from the
 * end of the text with a counter that carries over between calls, and restore substitutes them
 * back. SarfEncoder, configured through EncoderOptions, normalizes and strips controls, protects
 * spans, encodes the text around them, optionally in runs split by emoji clusters, and restores
 * the spans. Randomized tests compare it with a written-out segmentation reference and feed it
 * arbitrary bytes.
 */
#include "codec/protect.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/support.hpp"
#include "talvik/codec/encoder.hpp"
#include "talvik/text/chars.hpp"
#include "talvik/text/utf8.hpp"

namespace {

using talvik::SpanKind;

// Returns the bytes of each match's [start, end) range, in the order the scanner reports them.
std::vector<std::string> matched(SpanKind kind, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& m : talvik::find_all_spans(kind, text)) out.emplace_back(text.substr(m.start, m.end - m.start));
  return out;
}

std::string ph(SpanKind kind, std::uint64_t n) { return talvik::placeholder_text(kind, n); }

// Names each instantiated case after its name field, so the names must hold only letters, digits
// and underscores as gtest requires.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// ---- scanners ----------------------------------------------------------------------

struct ScanCase {
  SpanKind kind;
  std::string text;
  std::vector<std::string> expected;
};

// The parameter is a ScanCase row; the suite is instantiated once, over kScanCases.
class SpanProtectorScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SpanProtectorScan, FindsExactlyTheMatches) {
  const ScanCase& c = GetParam();
  EXPECT_EQ(matched(c.kind, c.text), c.expected) << c.text;
}

const ScanCase kScanCases[] = {
    // URL: a scheme, "://", then everything up to a stop character.
    {SpanKind::Url, "see https://example.com/a?b=1&c=%20 now", {"https://example.com/a?b=1&c=%20"}},
    {SpanKind::Url, "http://a.b/c. then", {"http://a.b/c."}},  // trailing full stop stays
    {SpanKind::Url, "http://a.b/c, then", {"http://a.b/c,"}},  // and a trailing comma
    {SpanKind::Url, "http://a<b", {"http://a"}},
    {SpanKind::Url, "http://a>b", {"http://a"}},
    {SpanKind::Url, "http://a[b]", {"http://a"}},
    {SpanKind::Url, "http://a{b}", {"http://a"}},
    {SpanKind::Url, "http://a|b", {"http://a"}},
    {SpanKind::Url, "http://a\\b", {"http://a"}},
    {SpanKind::Url, "http://a^b", {"http://a"}},
    {SpanKind::Url, "http://a`b", {"http://a"}},
    {SpanKind::Url, std::string("http://a\x01", 9) + "b", {"http://a"}},
    {SpanKind::Url, "http://a\x7F" "b", {"http://a"}},
    {SpanKind::Url, "http://a\u00A0b", {"http://a"}},   // no-break space is whitespace
    {SpanKind::Url, "http://a\u3000b", {"http://a"}},   // ideographic space
    {SpanKind::Url, "http://a\u200Bb", {"http://a\u200Bb"}},  // zero width space is not
    {SpanKind::Url, "http://\u0627\u0644\u0643", {"http://\u0627\u0644\u0643"}},
    {SpanKind::Url, "HTTPS://EXAMPLE.COM", {"HTTPS://EXAMPLE.COM"}},
    {SpanKind::Url, "FiLe:///etc/x Ftp://h", {"FiLe:///etc/x", "Ftp://h"}},
    {SpanKind::Url, "http\u017F://x", {"http\u017F://x"}},  // long s folds to s
    {SpanKind::Url, "gopher://x mailto://y", {}},
    {SpanKind::Url, "xhttp://a", {"http://a"}},  // no word boundary in the pattern
    {SpanKind::Url, "http:// http://a", {"http://a"}},  // nothing after "://": no match there
    {SpanKind::Url, "http://a http://b", {"http://a", "http://b"}},
    {SpanKind::Url, "ftp://a://b", {"ftp://a://b"}},
    // EMAIL: local part, '@', a domain ending in '.' and two or more letters.
    {SpanKind::Email, "mail a.b_c%d+e-f@ex-1.example.com.", {"a.b_c%d+e-f@ex-1.example.com"}},
    {SpanKind::Email, "a@b.c", {}},
    {SpanKind::Email, "a@b.cc.d", {"a@b.cc"}},      // the last dot with two letters after it
    {SpanKind::Email, "a@b.cc9", {"a@b.cc"}},
    {SpanKind::Email, "a@.cc b@x..cc", {"b@x..cc"}},  // the dot needs a domain character before it
    {SpanKind::Email, "x@y@z.org", {"y@z.org"}},
    {SpanKind::Email, "@a.org a@b.org@c.org", {"a@b.org"}},
    {SpanKind::Email, "\u212A@ex.org a@ex.\u017Fo", {"\u212A@ex.org", "a@ex.\u017Fo"}},  // Kelvin sign, long s
    {SpanKind::Email, "\u0131@ex.org", {}},  // dotless i does not fold to i under simple folding
    {SpanKind::Email, "\u0627@ex.org", {}},
    // WINPATH: a drive letter or a UNC host, then backslash components.
    {SpanKind::WinPath, "in C:\\Windows\\System32 now", {"C:\\Windows\\System32"}},
    {SpanKind::WinPath, "\\\\server\\share\\f.txt", {"\\\\server\\share\\f.txt"}},
    {SpanKind::WinPath, "c:\\x d:", {"c:\\x"}},
    {SpanKind::WinPath, "C:\\", {}},
    {SpanKind::WinPath, "C:x\\y", {}},
    {SpanKind::WinPath, "ab:\\x", {"b:\\x"}},
    {SpanKind::WinPath, "C:\\a b", {"C:\\a"}},
    {SpanKind::WinPath, "C:\\a\\\\b", {"C:\\a"}},
    {SpanKind::WinPath, "C:\\a:b*c?d<e>f|g", {"C:\\a"}},
    {SpanKind::WinPath, "C:\\\u0627\u0644\\\u0643", {"C:\\\u0627\u0644\\\u0643"}},
    {SpanKind::WinPath, "\u212A:\\x \u017F:\\y", {"\u212A:\\x", "\u017F:\\y"}},
    {SpanKind::WinPath, "1:\\x", {}},
    {SpanKind::WinPath, "\\\\\\\\h\\x", {"\\\\h\\x"}},
    {SpanKind::WinPath, "\\\\h", {}},
    // UNIXPATH: ASCII components, one optional trailing slash.
    {SpanKind::UnixPath, "/usr/local/bin", {"/usr/local/bin"}},
    {SpanKind::UnixPath, "1/2", {"/2"}},
    {SpanKind::UnixPath, "/a/ x", {"/a/"}},
    {SpanKind::UnixPath, "/a//b", {"/a/", "/b"}},
    {SpanKind::UnixPath, "//a", {"/a"}},
    {SpanKind::UnixPath, "/ /", {}},
    {SpanKind::UnixPath, "/\u00E4", {}},
    {SpanKind::UnixPath, "/\u017F", {}},  // no folding in this pattern
};

// Gives each scan row an index-based name.
INSTANTIATE_TEST_SUITE_P(SpanProtector, SpanProtectorScan, ::testing::ValuesIn(kScanCases));

// ---- protect and restore ---------------------------------------------------------------

struct ProtectCase {
  const char* name;
  // paths switches Windows and Unix paths together.
  bool urls, emails, paths;
  std::string text;
  std::string protected_text;
};

class SpanProtectorRoundtrip : public ::testing::TestWithParam<ProtectCase> {};

// restore must undo protect byte for byte.
TEST_P(SpanProtectorRoundtrip, ProtectsAndRestores) {
  const ProtectCase& c = GetParam();
  talvik::SpanProtector protector(c.urls, c.emails, c.paths);
  const std::string protected_text = protector.protect(c.text);
  EXPECT_EQ(protected_text, c.protected_text);
  EXPECT_EQ(protector.restore(protected_text), c.text);
}

// Kinds take precedence in the order URL, email, Windows path, Unix path, and a candidate is
// dropped if it overlaps a candidate of an earlier kind, even one that was itself dropped. In
// "winpath_after_url_prefix", the URL stops at the backslash, and the overlapping "C:\d\f" is
// dropped, so "\d\f" stays as text.
const ProtectCase kProtectCases[] = {
    {"no_span", true, true, true, "\u0627\u0644 plain: text. a@b 1:\\x", "\u0627\u0644 plain: text. a@b 1:\\x"},
    {"numbered_from_the_end", true, false, false, "a http://x b http://y c",
     "a " + ph(SpanKind::Url, 1) + " b " + ph(SpanKind::Url, 0) + " c"},
    {"numbers_shared_across_kinds", true, true, true, "a@b.org /x C:\\y http://z",
     ph(SpanKind::Email, 3) + " " + ph(SpanKind::UnixPath, 2) + " " + ph(SpanKind::WinPath, 1) + " " +
         ph(SpanKind::Url, 0)},
    {"path_inside_url", true, false, true, "go http://h/a/b/c", "go " + ph(SpanKind::Url, 0)},
    {"path_without_url_switch", false, false, true, "go http://h/a/b/c", "go http:/" + ph(SpanKind::UnixPath, 0)},
    {"fraction", false, false, true, "1/2", "1" + ph(SpanKind::UnixPath, 0)},
    {"email_inside_url", true, true, false, "http://user@example.com/x", ph(SpanKind::Url, 0)},
    {"email_without_url_switch", false, true, false, "http://user@example.com/x",
     "http://" + ph(SpanKind::Email, 0) + "/x"},
    {"winpath_after_url_prefix", true, false, true, "file://C:\\d\\f", ph(SpanKind::Url, 0) + "\\d\\f"},
    {"path_overlapping_email", false, true, true, "x/a@b.org", "x/" + ph(SpanKind::Email, 0)},
    {"path_right_after_email", false, true, true, "a@b.org/x", ph(SpanKind::Email, 1) + ph(SpanKind::UnixPath, 0)},
    {"adjacent_spans", true, false, true, "http://a /b", ph(SpanKind::Url, 1) + " " + ph(SpanKind::UnixPath, 0)},
    // A Unix path is dropped for overlapping a match that lost to an earlier span.
    {"path_overlapping_dropped_winpath", false, true, true, "a@b.cc:\\x/y/z", ph(SpanKind::Email, 0) + ":\\x/y/z"},
    {"path_overlapping_dropped_email", true, true, true, "/x/a@b.http://y", "/x/a@b." + ph(SpanKind::Url, 0)},
    {"path_overlapping_dropped_winpath_in_url", true, false, true, "file://C:\\d/x/y",
     ph(SpanKind::Url, 0) + "\\d/x/y"},
};

INSTANTIATE_TEST_SUITE_P(SpanProtector, SpanProtectorRoundtrip, ::testing::ValuesIn(kProtectCases),
                         case_name<ProtectCase>);

TEST(SpanProtector, PlaceholderTexts) {
  // The layout is a per-kind opening character from U+E800 up, the kind's name, the decimal number
  // and closing U+E8FF.
  EXPECT_EQ(ph(SpanKind::Url, 0), "\uE800URL0\uE8FF");
  EXPECT_EQ(ph(SpanKind::Email, 12), "\uE801EMAIL12\uE8FF");
  EXPECT_EQ(ph(SpanKind::WinPath, 3), "\uE802WINPATH3\uE8FF");
  // The largest std::uint64_t prints in full, with no truncation.
  EXPECT_EQ(ph(SpanKind::UnixPath, 18446744073709551615ULL), "\uE803UNIXPATH18446744073709551615\uE8FF");
}

// The input already holds the very placeholder the protector then hands to its URL, so restore
// expands both occurrences.
TEST(SpanProtector, RestoresEveryOccurrenceIncludingOnesAlreadyInTheText) {
  talvik::SpanProtector protector(true, false, false);
  const std::string text = ph(SpanKind::Url, 0) + " http://a.b";
  const std::string protected_text = protector.protect(text);
  EXPECT_EQ(protected_text, ph(SpanKind::Url, 0) + " " + ph(SpanKind::Url, 0));
  EXPECT_EQ(protector.restore(protected_text), "http://a.b http://a.b");
}

// restore replaces only exact placeholders carrying a number this protector handed out under that
// kind, with canonical digits. Anything else, including a number past the uint64 range, stays as
// text beside the real one.
TEST(SpanProtector, RestoreLeavesForeignAndMalformedPlaceholders) {
  talvik::SpanProtector protector(true, false, false);
  const std::string protected_text = protector.protect("http://a");
  ASSERT_EQ(protected_text, ph(SpanKind::Url, 0));
  const std::vector<std::string> kept = {
      ph(SpanKind::Url, 1),      // a number this protector did not hand out
      ph(SpanKind::Email, 0),    // the right number under another kind
      "\uE800URL00\uE8FF",       // not the canonical digits
      "\uE800URL\uE8FF",         // no digits
      "\uE800URL0",              // cut short
      "\uE800URL99999999999999999999\uE8FF",
  };
  for (const std::string& s : kept) EXPECT_EQ(protector.restore(s + "|" + protected_text), s + "|http://a") << s;
}

// The URL runs on through the placeholder characters, so its span text contains ph(Url, 1) and it
// is itself numbered 1 (it comes first, counted from the end). restore expands it once and does
// not rescan the result.
TEST(SpanProtector, RestoreDoesNotRescanRestoredSpanText) {
  // A span that itself holds a placeholder text comes back verbatim.
  talvik::SpanProtector protector(true, false, false);
  const std::string text = "http://a" + ph(SpanKind::Url, 1) + " http://b";
  const std::string protected_text = protector.protect(text);
  EXPECT_EQ(protected_text, ph(SpanKind::Url, 1) + " " + ph(SpanKind::Url, 0));
  EXPECT_EQ(protector.restore(protected_text), text);
}

// A protector that never protected anything has no spans, so restore returns the placeholder-like
// input unchanged.
TEST(SpanProtector, RestoreWithoutSpansCopies) {
  talvik::SpanProtector protector(true, true, true);
  EXPECT_EQ(protector.restore(ph(SpanKind::Url, 0)), ph(SpanKind::Url, 0));
}

TEST(SpanProtector, SecondProtectContinuesTheCounter) {
  talvik::SpanProtector protector(true, false, false);
  EXPECT_EQ(protector.protect("http://a"), ph(SpanKind::Url, 0));
  EXPECT_EQ(protector.protect("http://b http://c"), ph(SpanKind::Url, 2) + " " + ph(SpanKind::Url, 1));
  EXPECT_EQ(protector.restore(ph(SpanKind::Url, 0) + ph(SpanKind::Url, 1) + ph(SpanKind::Url, 2)),
            "http://ahttp://chttp://b");
}

// Hostile inputs: every scanner is one pass, so a megabyte of each finishes at
// once; a backtracking scan would not finish at all.
struct HostileCase {
  std::string unit;
  std::size_t spans;  // accepted spans with every switch on
};

TEST(SpanProtector, HostileInputsAreLinear) {
  const std::vector<HostileCase> cases = {
      {"a.", 0}, {"/a", 1}, {"@", 0}, {"http://", 1}, {"a@", 0}, {"a@b.", 0}, {"\\\\a", 0},
      {"C:", 0}, {"C:\\\\", 0}, {"\\\\a\\", 0}, {"http:// ", 0}, {"a@b.c-", 0}, {"/", 0},
  };
  for (const HostileCase& c : cases) {
    std::string text;
    while (text.size() < (1u << 20)) text += c.unit;
    talvik::SpanProtector protector(true, true, true);
    const std::string protected_text = protector.protect(text);
    EXPECT_EQ(protector.spans().size(), c.spans) << c.unit;
    EXPECT_EQ(protector.restore(protected_text), text) << c.unit;
  }
}

// Arbitrary bytes, ill-formed UTF-8 included: nothing is read past the end,
// protect and restore give the text back, and the encoder returns something.
TEST(SpanProtector, ArbitraryBytesRoundtrip) {
  // The pieces mix scheme and separator fragments, C1 controls, truncated and stray UTF-8 bytes,
  // long s, Kelvin sign, ideographic space, emoji with a tone modifier, ZWJ and VS16, so spans
  // start and stop in awkward places.
  const std::vector<std::string> pieces = {
      "http://", "HTTP\xC5\xBF://", "://", "file", "C:", "\\", "\\\\h", "@", "a@b.cc", ".", "/", "/a", "a", "Z",
      "0", "-", " ", "\t", "\x01", "\x7F", "\xC2\x85", "\xC2\x9F", "\xC5", "\xBF", "\xC5\xBF", "\xE2\x84",
      "\xE2\x84\xAA", "\xE3\x80\x80", "\xF0\x9F\x98\x80", "\xF0\x9F", "\xF0\x9F\x8F\xBB", "\xE2\x80\x8D",
      "\xD8\xA7\xD9\x84", "\xD9", "\xFF", "\x80", "\xEF\xB8\x8F",
  };
  talvik::EncoderOptions options;
  // Every switch is on, so the encoder takes the protected path with emoji runs.
  options.protect_urls = options.protect_emails = options.protect_paths = options.preserve_emoji = true;
  talvik::MorphemeMap map;
  map.insert("\xD8\xA7\xD9\x84", "\xEE\x80\x80");
  map.insert("a", "\xEE\x80\x81");
  const talvik::SarfEncoder encoder(map, talvik::Normalizer(talvik::NormalizationLevel::Medium), options);
  std::mt19937 rng(20261212);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Each text is 0 to 23 pieces.
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    talvik::SpanProtector protector(true, true, true);
    const std::string protected_text = protector.protect(text);
    EXPECT_EQ(protector.restore(protected_text), text);
    // Each accepted span is non-empty, and its recorded text equals the input bytes at its range.
    for (const auto& span : protector.spans()) {
      EXPECT_LT(span.start, span.end);
      EXPECT_EQ(text.substr(span.start, span.end - span.start), span.text);
    }
    (void)encoder.encode(text);
  }
}

// ---- the protected path -------------------------------------------------------------------

constexpr char kAl[] = "\u0627\u0644";                   // a key
constexpr char kKitab[] = "\u0643\u062A\u0627\u0628";    // a key
constexpr char kCodeAl[] = "\uE000";
constexpr char kCodeKitab[] = "\uE001";

// The map is taken by value, and an empty one is filled with the two default keys, so an empty map
// cannot be tested through this helper.
talvik::SarfEncoder make_encoder(talvik::EncoderOptions options, talvik::MorphemeMap map = {}) {
  if (map.empty()) {
    map.insert(kAl, kCodeAl);
    map.insert(kKitab, kCodeKitab);
  }
  return talvik::SarfEncoder(map, talvik::Normalizer(talvik::NormalizationLevel::Medium), options);
}

// Sets only the three protection switches; every other option keeps its default.
talvik::EncoderOptions with(bool urls, bool emails, bool paths) {
  talvik::EncoderOptions o;
  o.protect_urls = urls;
  o.protect_emails = emails;
  o.protect_paths = paths;
  return o;
}

struct PathCase {
  const char* name;
  talvik::EncoderOptions options;
  std::string text;
  std::string expected;
};

class ProtectedPathEncode : public ::testing::TestWithParam<PathCase> {};

TEST_P(ProtectedPathEncode, Encodes) {
  const PathCase& c = GetParam();
  EXPECT_EQ(make_encoder(c.options).encode(c.text), c.expected);
}

// The two keys back to back; kVowelled normalizes to this.
const std::string kAlKitab = std::string(kAl) + kKitab;
const std::string kVowelled = "\u0627\u0644\u0643\u0650\u062A\u064E\u0627\u0628\u064F";  // with marks

const PathCase kPathCases[] = {
    {"url_kept_word_encoded", with(true, false, false),
     kVowelled + " https://Ex.com/" + kAlKitab + "?q=\u0623&x=\u064E#f",
     std::string(kCodeAl) + kCodeKitab + " https://Ex.com/" + kAlKitab + "?q=\u0623&x=\u064E#f"},
    {"unprotected_url_is_folded", with(false, true, false), "http://x/\u0623" + kAlKitab,
     std::string("http://x/") + "\u0627" + kCodeAl + kCodeKitab},
    {"unix_path", with(false, false, true), "/usr/" + kAlKitab + " /usr/local/bin",
     "/usr/" + std::string(kCodeAl) + kCodeKitab + " /usr/local/bin"},
    {"windows_path", with(false, false, true), "C:\\Windows\\" + kVowelled + " " + kVowelled,
     "C:\\Windows\\" + kVowelled + " " + kCodeAl + kCodeKitab},
    {"email", with(false, true, false), std::string("\u0623") + kKitab + " user@ex.com",
     "\u0627" + std::string(kCodeKitab) + " user@ex.com"},
    {"controls_removed", with(true, false, false), std::string("a\x01" "b\tc\x7F\u0085d\r\n\x1F") + kAl,
     "ab\tcd\r\n" + std::string(kCodeAl)},
    {"controls_at_both_ends", with(true, false, false), std::string("\x01\x02") + kAl + "\x03", kCodeAl},
    {"only_controls", with(true, false, false), "\x01\u0080\u009F", ""},
    {"controls_after_clean_words", with(true, false, false), "abcdefgh\u0085ijklmnop\u009Fqrstuvwx\x7Fyz\x1B",
     "abcdefghijklmnopqrstuvwxyz"},
    {"controls_removed_before_protection", with(true, false, false), "http://a\x02" "b c",
     "http://ab c"},
    {"placeholder_text_in_input", with(true, false, false), ph(SpanKind::Url, 0) + " http://a",
     "http://a http://a"},
};

// The same as URL-only protection, with control stripping turned off.
talvik::EncoderOptions keep_controls() {
  talvik::EncoderOptions o = with(true, false, false);
  o.strip_control_chars = false;
  return o;
}

const PathCase kMorePathCases[] = {
    {"controls_kept_when_asked", keep_controls(), "a\x01" "b\u0085", "a\x01" "b\u0085"},
};

// Ill-formed UTF-8, which only a C++ caller passes: each maximal ill-formed
// subpart is read as U+FFFD, on either path, but inside a protected span,
// which comes back byte for byte.
const PathCase kIllFormedCases[] = {
    {"direct_path", {}, "\xFF" + std::string(kAl) + "\xE0\x80", "\uFFFD" + std::string(kCodeAl) + "\uFFFD\uFFFD"},
    {"direct_path_truncated_at_end", {}, std::string(kKitab) + "\xD8", std::string(kCodeKitab) + "\uFFFD"},
    {"protected_path_outside_and_inside_a_span", with(true, false, false),
     "\xFF" + std::string(kAl) + " http://x.org/\xFF\xC3 " + kAl + "\xC3",
     "\uFFFD" + std::string(kCodeAl) + " http://x.org/\xFF\xC3 " + kCodeAl + "\uFFFD"},
    {"protected_path_with_emoji_runs",
     [] {
       // With preserve_emoji, the truncated \xF0\x9F still reads as U+FFFD next to a whole emoji
       // that is kept.
       talvik::EncoderOptions o = with(true, false, false);
       o.preserve_emoji = true;
       return o;
     }(),
     std::string(kAl) + "\xF0\x9F\U0001F600" + kAl, std::string(kCodeAl) + "\uFFFD\U0001F600" + kCodeAl},
};

// Three tables share the fixture under different prefixes, so their case names never clash.
INSTANTIATE_TEST_SUITE_P(ProtectedPath, ProtectedPathEncode, ::testing::ValuesIn(kPathCases),
                         case_name<PathCase>);
INSTANTIATE_TEST_SUITE_P(ProtectedPathOptions, ProtectedPathEncode, ::testing::ValuesIn(kMorePathCases),
                         case_name<PathCase>);
INSTANTIATE_TEST_SUITE_P(IllFormedUtf8, ProtectedPathEncode, ::testing::ValuesIn(kIllFormedCases),
                         case_name<PathCase>);

TEST(ProtectedPath, LengthLimit) {
  talvik::EncoderOptions options = with(true, false, false);
  // The limit is counted in bytes.
  options.max_input_length = 10;
  const talvik::SarfEncoder encoder = make_encoder(options);
  const std::string eleven = "\u0623" + std::string(kKitab) + "a";  // 2 + 8 + 1 bytes, would fold and encode
  ASSERT_EQ(eleven.size(), 11u);
  // Over the limit, encode returns the input unchanged, neither folded nor encoded, while
  // encode_protected reports the refusal as an error.
  EXPECT_EQ(encoder.encode(eleven), eleven);
  const auto refused = encoder.encode_protected(eleven);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), talvik::ErrorKind::Encoding);
  EXPECT_EQ(refused.error().text(), "Encoding error: Input length 11 exceeds maximum 10");
  const std::string ten = eleven.substr(0, 10);
  // Cutting the trailing 'a' leaves 10 bytes, which are folded and encoded.
  EXPECT_EQ(encoder.encode(ten), "\u0627" + std::string(kCodeKitab));
}

TEST(ProtectedPath, LengthLimitNeedsTheProtectedPath) {
  talvik::EncoderOptions options;
  options.max_input_length = 1;
  // With every protect switch off, encode does not apply max_input_length, so 1 byte is no limit
  // here.
  EXPECT_EQ(make_encoder(options).encode(kAlKitab), std::string(kCodeAl) + kCodeKitab);
}

// Keys that would match inside a placeholder, or across its edge, are not
// tried there: the span comes back whole, and the text around it is encoded.
TEST(ProtectedPath, KeysNeverMatchInsidePlaceholders) {
  // The keys target a placeholder's insides: a digit, the kind name, the closing U+E8FF, and "x"
  // followed by the opening U+E800 across its left edge.
  talvik::MorphemeMap map;
  map.insert("0", "\uE030");
  map.insert("URL", "\uE031");
  map.insert("\uE8FF", "\uE032");
  map.insert("x\uE800", "\uE033");
  for (const bool emoji : {false, true}) {
    talvik::EncoderOptions options = with(true, false, false);
    options.preserve_emoji = emoji;
    EXPECT_EQ(make_encoder(options, map).encode("xhttp://URL0 0 URL"), "xhttp://URL0 \uE030 \uE031") << emoji;
  }
}

TEST(ProtectedPath, EmptyMapGivesTheNormalizedText) {
  talvik::MorphemeMap empty;
  const talvik::SarfEncoder encoder(empty, talvik::Normalizer(talvik::NormalizationLevel::Medium),
                                    with(true, false, false));
  // With no keys, only normalization shows: U+0623 folds outside the URL and stays inside it.
  EXPECT_EQ(encoder.encode("\u0623 http://\u0623"), "\u0627 http://\u0623");
  EXPECT_EQ(encoder.encode(""), "");
}

// An emoji cluster splits the text into runs: no key matches across it or
// inside it, and the cluster comes out as it went in.
TEST(ProtectedPath, EmojiClustersBlockMatches) {
  talvik::MorphemeMap map;
  map.insert("\u0628\U0001F600", "\uE010");  // a letter followed by an emoji
  map.insert("\U0001F44D", "\uE011");        // thumbs up, alone
  map.insert(kAl, kCodeAl);
  // The thumbs-up with a skin-tone modifier forms one cluster.
  const std::string thumbs_toned = "\U0001F44D\U0001F3FD";
  const std::string text = "\u0628\U0001F600 " + thumbs_toned + " " + kAl + " \u2764\uFE0F" + kAl;
  talvik::EncoderOptions options = with(true, false, false);
  // Without preserve_emoji, keys match across and into clusters: the letter-emoji key matches, and
  // the thumbs-up key takes the first half of the toned cluster, leaving the modifier.
  const auto plain = make_encoder(options, map).encode(text);
  EXPECT_EQ(plain, "\uE010 \uE011\U0001F3FD " + std::string(kCodeAl) + " \u2764\uFE0F" + kCodeAl);
  options.preserve_emoji = true;
  // With preserve_emoji, each emoji cluster is copied as it is and only the text between clusters
  // is encoded.
  const auto runs = make_encoder(options, map).encode(text);
  EXPECT_EQ(runs, "\u0628\U0001F600 " + thumbs_toned + " " + kCodeAl + " \u2764\uFE0F" + kCodeAl);
}

TEST(ProtectedPath, EmojiRunsAroundNonEmojiClusters) {
  // A keycap sequence and a lone regional indicator are clusters but not emoji:
  // keys still match across the text around them.
  talvik::MorphemeMap map;
  map.insert("1\uFE0F\u20E3", "\uE020");
  map.insert("\U0001F1E6", "\uE021");
  talvik::EncoderOptions options = with(true, false, false);
  options.preserve_emoji = true;
  // The lone regional indicator is encoded, but the indicator pair forms an emoji cluster and is
  // kept whole.
  EXPECT_EQ(make_encoder(options, map).encode("1\uFE0F\u20E3 \U0001F1E6 \U0001F1E6\U0001F1E8"),
            "\uE020 \uE021 \U0001F1E6\U0001F1E8");
}

// Encoding by runs, written out: every pair of code points goes through
// utf8proc's segmentation, every cluster through the emoji test.
std::string reference_runs(const talvik::SarfEncoder& encoder, std::string_view text) {
  // Works on the encoder's normalized text, as encode does.
  const std::string n = encoder.normalize(text);
  std::vector<std::string> clusters;
  // The state carries utf8proc's break context from pair to pair, which regional-indicator pairs
  // and ZWJ sequences need.
  utf8proc_int32_t state = 0;
  char32_t previous = 0;
  for (std::size_t i = 0; i < n.size();) {
    const auto d = talvik::utf8::decode(n, i);
    // The first code point always opens a cluster; after that, utf8proc decides each break from
    // the previous point and the current one.
    if (i == 0 || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                   static_cast<utf8proc_int32_t>(d.cp), &state)) {
      clusters.emplace_back();
    }
    clusters.back().append(n, i, d.len);
    previous = d.cp;
    i += d.len;
  }
  std::string out, pending;
  for (const std::string& cluster : clusters) {
    // An emoji cluster flushes the pending text through the trie and is then copied; non-emoji
    // clusters build up into one run.
    if (talvik::is_emoji_cluster(support::points_of(cluster))) {
      if (!pending.empty()) out += encoder.trie().replace_longest(pending);
      pending.clear();
      out += cluster;
    } else {
      pending += cluster;
    }
  }
  // Encodes the run that is still pending after the last cluster.
  if (!pending.empty()) out += encoder.trie().replace_longest(pending);
  return out;
}

TEST(ProtectedPath, EncodingByRunsMatchesPlainSegmentation) {
  // The pieces include CR/LF, a prepend mark, spacing and virama marks, Hangul jamo and a
  // syllable, keycap, VS16, ZWJ, a tone modifier, regional indicators and a combining accent, so
  // cluster breaks vary.
  const std::vector<std::string> pieces = {
      "\u0627", "\u0628", "\u0644", "a", "1", " ", "\r", "\n", "\u0600", "\u0654", "\u0903", "\u0915", "\u094D",
      "\u1100", "\u1161", "\uAC00", "\u20E3", "\uFE0F", "\u200D", "\u2764", "\u2600", "\U0001F600",
      "\U0001F44D", "\U0001F469", "\U0001F3FD", "\U0001F1F8", "\U0001F1E6", "\u00A9", "\u0301",
  };
  talvik::MorphemeMap map;
  // Several keys straddle cluster edges (a letter plus an emoji, a letter plus ZWJ, a consonant
  // plus virama) to catch matches across runs.
  for (const char* key : {"\u0627\u0628", "\u0628\U0001F600", "\U0001F44D", "a\u0627", "\u0644", "\u0627\u200D",
                          "\U0001F1E6", "1\uFE0F", "\u0915\u094D"}) {
    // Each key gets its own code, U+E010 plus the count of keys already inserted.
    map.insert(key, talvik::utf8::from_code_point(static_cast<char32_t>(0xE010 + map.size())));
  }
  talvik::NormalizationSettings keep_all;
  keep_all.zero_width_mode = 2;
  keep_all.control_char_mode = 0;
  talvik::EncoderOptions options = with(true, true, true);
  options.preserve_emoji = true;
  const talvik::SarfEncoder encoder(map, talvik::Normalizer::per_character(keep_all), options);
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // Each text is 1 to 16 pieces.
    const int n = 1 + static_cast<int>(rng() % 16);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(encoder.encode(text), reference_runs(encoder, text)) << text;
  }
}

}  // namespace
