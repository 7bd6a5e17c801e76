#include "codec/protect.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {
namespace {

// ---- character classes -------------------------------------------------------
//
// Every class here is ASCII plus, for the case-insensitive patterns, the two
// non-ASCII characters that simple case folding maps onto an ASCII letter:
// U+017F (C5 BF) folds to s and U+212A (E2 84 AA) to k. The negated classes of
// URL and WINPATH exclude no letter, so folding leaves them as written.

enum : std::uint8_t {
  kAlpha = 1,       // [a-zA-Z]
  kLocal = 2,       // [a-zA-Z0-9._%+-]      e-mail local part
  kDomain = 4,      // [a-zA-Z0-9.-]         e-mail domain
  kName = 8,        // [a-zA-Z0-9._-]        UNC host, Unix path component
  kUrlStop = 16,    // ASCII that ends a URL: \s < > [ ] { } | \ ^ ` and the C0 controls, DEL
  kWinStop = 32,    // ASCII that ends a WINPATH component: \s \ : * ? < > |
};

constexpr std::array<std::uint8_t, 128> make_ascii_classes() {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    std::uint8_t m = 0;
    if (letter) m |= kAlpha;
    if (letter || digit || c == '.' || c == '_' || c == '%' || c == '+' || c == '-') m |= kLocal;
    if (letter || digit || c == '.' || c == '-') m |= kDomain;
    if (letter || digit || c == '.' || c == '_' || c == '-') m |= kName;
    const bool space = (c >= 0x09 && c <= 0x0D) || c == ' ';
    if (c < 0x20 || c == 0x7F || space || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
        c == '|' || c == '\\' || c == '^' || c == '`') {
      m |= kUrlStop;
    }
    if (space || c == '\\' || c == ':' || c == '*' || c == '?' || c == '<' || c == '>' || c == '|') m |= kWinStop;
    t[static_cast<std::size_t>(c)] = m;
  }
  return t;
}

constexpr std::array<std::uint8_t, 128> kAscii = make_ascii_classes();

[[nodiscard]] inline unsigned byte_at(std::string_view s, std::size_t i) noexcept {
  return static_cast<unsigned char>(s[i]);
}

[[nodiscard]] inline bool has_long_s(std::string_view s, std::size_t i) noexcept {
  return i + 1 < s.size() && byte_at(s, i) == 0xC5 && byte_at(s, i + 1) == 0xBF;
}

[[nodiscard]] inline bool has_kelvin(std::string_view s, std::size_t i) noexcept {
  return i + 2 < s.size() && byte_at(s, i) == 0xE2 && byte_at(s, i + 1) == 0x84 && byte_at(s, i + 2) == 0xAA;
}

// Length of the character at s[i] when it belongs to the class (an ASCII class
// bit, widened by the two folding letters when `folded`), else 0.
[[nodiscard]] inline std::size_t class_len(std::string_view s, std::size_t i, std::uint8_t bit, bool folded) noexcept {
  const unsigned b = byte_at(s, i);
  if (b < 0x80) return (kAscii[b] & bit) ? 1 : 0;
  if (!folded) return 0;
  if (has_long_s(s, i)) return 2;
  if (has_kelvin(s, i)) return 3;
  return 0;
}

// End of the longest run of class characters starting at i.
[[nodiscard]] std::size_t run_end(std::string_view s, std::size_t i, std::uint8_t bit, bool folded) noexcept {
  while (i < s.size()) {
    const std::size_t len = class_len(s, i, bit, folded);
    if (len == 0) break;
    i += len;
  }
  return i;
}

// Start of the longest run of class characters ending at `end`, not before `lo`.
// Reading backwards is safe: neither folding letter's lead byte can be a
// continuation byte, so these are exactly the characters a forward read sees.
[[nodiscard]] std::size_t run_start(std::string_view s, std::size_t lo, std::size_t end, std::uint8_t bit) noexcept {
  std::size_t i = end;
  while (i > lo) {
    const unsigned b = byte_at(s, i - 1);
    if (b < 0x80) {
      if (!(kAscii[b] & bit)) break;
      i -= 1;
    } else if (i - lo >= 2 && has_long_s(s, i - 2)) {
      i -= 2;
    } else if (i - lo >= 3 && has_kelvin(s, i - 3)) {
      i -= 3;
    } else {
      break;
    }
  }
  return i;
}

// Length of the character at s[i] when it is not whitespace and not an ASCII
// character with `stop_bit`, else 0. An ill-formed subpart counts as allowed.
[[nodiscard]] inline std::size_t negated_len(std::string_view s, std::size_t i, std::uint8_t stop_bit) noexcept {
  const unsigned b = byte_at(s, i);
  if (b < 0x80) return (kAscii[b] & stop_bit) ? 0 : 1;
  const utf8::Decoded d = utf8::decode(s, i);
  return d.valid && is_white_space(d.cp) ? 0 : d.len;
}

[[nodiscard]] std::size_t negated_run_end(std::string_view s, std::size_t i, std::uint8_t stop_bit) noexcept {
  while (i < s.size()) {
    const std::size_t len = negated_len(s, i, stop_bit);
    if (len == 0) break;
    i += len;
  }
  return i;
}

// ---- URL -----------------------------------------------------------------------
//
// Every match contains "://" right after its scheme, and a scheme is letters
// only, so the first "://" (at or after the search start) that has a scheme
// before it and at least one URL character after it gives the leftmost match.
// At most one scheme ends at a given "://": the four end in different letters
// (p for http and ftp, which differ in the letter three back).

// Start of `word` (lower-case ASCII) written case-insensitively just before
// `end`, not before `lo`; npos when it is not there.
[[nodiscard]] std::size_t folded_word_before(std::string_view s, std::size_t lo, std::size_t end,
                                             std::string_view word) noexcept {
  std::size_t i = end;
  for (std::size_t k = word.size(); k-- > 0;) {
    const char want = word[k];
    if (i > lo && (byte_at(s, i - 1) | 0x20U) == static_cast<unsigned char>(want)) {
      i -= 1;
    } else if (want == 's' && i - lo >= 2 && has_long_s(s, i - 2)) {
      i -= 2;
    } else {
      return std::string_view::npos;
    }
  }
  return i;
}

[[nodiscard]] std::optional<SpanMatch> find_url(std::string_view s, std::size_t from) noexcept {
  static constexpr std::array<std::string_view, 4> kSchemes = {"https", "http", "ftp", "file"};
  for (std::size_t p = s.find("://", from); p != std::string_view::npos; p = s.find("://", p + 1)) {
    std::size_t start = std::string_view::npos;
    for (std::string_view scheme : kSchemes) {
      start = folded_word_before(s, from, p, scheme);
      if (start != std::string_view::npos) break;
    }
    if (start == std::string_view::npos) continue;
    const std::size_t end = negated_run_end(s, p + 3, kUrlStop);
    if (end > p + 3) return SpanMatch{start, end};
  }
  return std::nullopt;
}

// ---- EMAIL ---------------------------------------------------------------------
//
// No class holds '@', so a match is: the whole run of local characters before
// an '@' (cut at the search start), the '@', then the domain. The engine's
// backtracking over [a-zA-Z0-9.-]+\. picks the last '.' of the domain run that
// has a domain character before it and two letters after it; the letters then
// run as far as they go.

[[nodiscard]] std::size_t email_domain_end(std::string_view s, std::size_t at) noexcept {
  const std::size_t first = at + 1;
  const std::size_t domain_end = run_end(s, first, kDomain, true);
  std::size_t best = std::string_view::npos;
  std::size_t i = first;
  while (i < domain_end) {
    if (s[i] == '.' && i > first) {
      const std::size_t letters_end = run_end(s, i + 1, kAlpha, true);
      std::size_t letters = 0;
      for (std::size_t k = i + 1; k < letters_end && letters < 2; k += class_len(s, k, kAlpha, true)) ++letters;
      if (letters >= 2) best = letters_end;
      i = std::max(letters_end, i + 1);  // a letter run holds no '.'
    } else {
      i += class_len(s, i, kDomain, true);
    }
  }
  return best;
}

[[nodiscard]] std::optional<SpanMatch> find_email(std::string_view s, std::size_t from) noexcept {
  for (std::size_t at = s.find('@', from); at != std::string_view::npos; at = s.find('@', at + 1)) {
    const std::size_t start = run_start(s, from, at, kLocal);
    if (start == at) continue;
    const std::size_t end = email_domain_end(s, at);
    if (end != std::string_view::npos) return SpanMatch{start, end};
  }
  return std::nullopt;
}

// ---- WINPATH -------------------------------------------------------------------
//
// Both prefixes are deterministic: a letter and ':' (the letter is the
// character just before a ':'), or two backslashes and a host run, which must
// be followed by a backslash. Then one or more components, each a backslash and
// a run of component characters; a run cannot hold a backslash, so the greedy
// components are the only way to match and end after the last complete one.

[[nodiscard]] std::size_t win_components_end(std::string_view s, std::size_t i) noexcept {
  std::size_t end = std::string_view::npos;
  while (i < s.size() && s[i] == '\\') {
    const std::size_t run = negated_run_end(s, i + 1, kWinStop);
    if (run == i + 1) break;
    end = i = run;
  }
  return end;
}

[[nodiscard]] std::optional<SpanMatch> find_winpath(std::string_view s, std::size_t from) noexcept {
  // Candidates in text order: a ':' (its letter starts the match) or a '\'.
  // Each candidate's start lies after the previous candidate, so the first
  // candidate that matches gives the leftmost match.
  std::size_t colon = s.find(':', from);
  std::size_t backslash = s.find('\\', from);
  const auto next_candidate = [&](std::size_t p) {
    if (colon == p) colon = s.find(':', p + 1);
    if (backslash == p) backslash = s.find('\\', p + 1);
    return std::min(colon, backslash);
  };
  for (std::size_t p = std::min(colon, backslash); p != std::string_view::npos; p = next_candidate(p)) {
    if (s[p] == ':') {
      std::size_t start = std::string_view::npos;
      if (p - from >= 1 && byte_at(s, p - 1) < 0x80 && (kAscii[byte_at(s, p - 1)] & kAlpha)) {
        start = p - 1;
      } else if (p - from >= 2 && has_long_s(s, p - 2)) {
        start = p - 2;
      } else if (p - from >= 3 && has_kelvin(s, p - 3)) {
        start = p - 3;
      }
      if (start == std::string_view::npos) continue;
      const std::size_t end = win_components_end(s, p + 1);
      if (end != std::string_view::npos) return SpanMatch{start, end};
    } else if (p + 1 < s.size() && s[p + 1] == '\\') {
      const std::size_t host_end = run_end(s, p + 2, kName, true);
      if (host_end == p + 2) continue;
      const std::size_t end = win_components_end(s, host_end);
      if (end != std::string_view::npos) return SpanMatch{p, end};
    }
  }
  return std::nullopt;
}

// ---- UNIXPATH ------------------------------------------------------------------
//
// ASCII only, no folding. A match is a '/' followed by a name character, then
// as many '/'-name components as follow, then one optional '/'.

[[nodiscard]] std::optional<SpanMatch> find_unixpath(std::string_view s, std::size_t from) noexcept {
  for (std::size_t p = s.find('/', from); p != std::string_view::npos; p = s.find('/', p + 1)) {
    std::size_t end = p;
    while (end < s.size() && s[end] == '/') {
      const std::size_t run = run_end(s, end + 1, kName, false);
      if (run == end + 1) break;
      end = run;
    }
    if (end == p) continue;
    if (end < s.size() && s[end] == '/') ++end;
    return SpanMatch{p, end};
  }
  return std::nullopt;
}

// ---- placeholders ----------------------------------------------------------------

struct KindName {
  char32_t lead;
  std::string_view name;
};

constexpr std::array<KindName, kSpanKindCount> kKindNames = {{
    {0xE800, "URL"},
    {0xE801, "EMAIL"},
    {0xE802, "WINPATH"},
    {0xE803, "UNIXPATH"},
}};

constexpr char32_t kPlaceholderEnd = 0xE8FF;

// The UTF-8 of U+E800..U+E803 is EE A0 80..83; of U+E8FF, EE A3 BF.
constexpr unsigned char kLead0 = 0xEE, kLead1 = 0xA0;

// The length in units of the placeholder character `c` (U+E800..U+E8FF) at
// s[i], or 0 when it is not there: three bytes of UTF-8, or one code point.
[[nodiscard]] std::size_t placeholder_char_at(std::string_view s, std::size_t i, char32_t c) noexcept {
  char bytes[4];
  const std::size_t n = utf8::encode(c, bytes);
  return s.substr(i, n) == std::string_view(bytes, n) ? n : 0;
}
[[nodiscard]] std::size_t placeholder_char_at(std::u32string_view s, std::size_t i, char32_t c) noexcept {
  return i < s.size() && s[i] == c ? 1 : 0;
}

// Where the placeholder at s[i] ends and which number it carries, when s[i]
// starts one in canonical form (decimal without leading zeros), over UTF-8
// bytes or over code points.
struct ParsedPlaceholder {
  std::size_t end;
  std::uint64_t number;
  SpanKind kind;
};

template <class Char>
[[nodiscard]] std::optional<ParsedPlaceholder> parse_placeholder(std::basic_string_view<Char> s,
                                                                 std::size_t i) noexcept {
  for (std::size_t k = 0; k < kSpanKindCount; ++k) {
    const std::size_t lead = placeholder_char_at(s, i, kKindNames[k].lead);
    if (lead == 0) continue;
    const std::string_view name = kKindNames[k].name;
    std::size_t p = i + lead;
    if (s.size() - p < name.size()) return std::nullopt;
    for (const char c : name) {
      if (s[p++] != static_cast<Char>(c)) return std::nullopt;
    }
    const std::size_t digits = p;
    std::uint64_t number = 0;
    while (p < s.size() && s[p] >= Char{'0'} && s[p] <= Char{'9'}) {
      if (p - digits >= 19) return std::nullopt;  // beyond any counter value reached
      number = number * 10 + static_cast<std::uint64_t>(s[p] - Char{'0'});
      ++p;
    }
    if (p == digits || (s[digits] == Char{'0'} && p - digits > 1)) return std::nullopt;
    const std::size_t end = placeholder_char_at(s, p, kPlaceholderEnd);
    if (end == 0) return std::nullopt;
    return ParsedPlaceholder{p + end, number, static_cast<SpanKind>(k)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<SpanMatch> find_span(SpanKind kind, std::string_view text, std::size_t from) noexcept {
  if (from >= text.size()) return std::nullopt;
  switch (kind) {
    case SpanKind::Url:
      return find_url(text, from);
    case SpanKind::Email:
      return find_email(text, from);
    case SpanKind::WinPath:
      return find_winpath(text, from);
    case SpanKind::UnixPath:
      return find_unixpath(text, from);
  }
  return std::nullopt;
}

std::vector<SpanMatch> find_all_spans(SpanKind kind, std::string_view text) {
  std::vector<SpanMatch> out;
  for (auto m = find_span(kind, text, 0); m; m = find_span(kind, text, m->end)) out.push_back(*m);
  return out;
}

std::string placeholder_text(SpanKind kind, std::uint64_t number) {
  const KindName& k = kKindNames[static_cast<std::size_t>(kind)];
  std::string out;
  utf8::append(out, k.lead);
  out += k.name;
  out += std::to_string(number);
  utf8::append(out, kPlaceholderEnd);
  return out;
}

namespace {

// The matches that overlap none of `taken` (intervals in any order, which may
// overlap one another). Matches are sorted and disjoint, as a scan yields them.
std::vector<SpanMatch> clear_of(std::vector<SpanMatch> matches,
                                std::vector<std::pair<std::size_t, std::size_t>> taken) {
  if (matches.empty() || taken.empty()) return matches;
  // The union of `taken`, as sorted disjoint intervals: a non-empty match
  // overlaps one of them iff it overlaps one of the originals.
  std::sort(taken.begin(), taken.end());
  std::size_t n = 0;
  for (const auto& t : taken) {
    if (n > 0 && t.first <= taken[n - 1].second) {
      taken[n - 1].second = std::max(taken[n - 1].second, t.second);
    } else {
      taken[n++] = t;
    }
  }
  std::size_t c = 0;
  std::size_t kept = 0;
  for (const SpanMatch& m : matches) {
    while (c < n && taken[c].second <= m.start) ++c;
    if (c < n && taken[c].first < m.end) continue;
    matches[kept++] = m;
  }
  matches.resize(kept);
  return matches;
}

}  // namespace

std::vector<ProtectedSpan> SpanProtector::collect(std::string_view text) const {
  // Accepted spans, kept sorted by start. They never overlap, so they are
  // sorted by end too, and a kind's matches (sorted, disjoint) are checked
  // against them with one merge-like walk.
  std::vector<ProtectedSpan> accepted;
  const auto accept = [&](SpanKind kind, const std::vector<SpanMatch>& matches) {
    if (matches.empty()) return;
    std::vector<ProtectedSpan> merged;
    merged.reserve(accepted.size() + matches.size());
    std::size_t a = 0;
    for (const SpanMatch& m : matches) {
      while (a < accepted.size() && accepted[a].end <= m.start) merged.push_back(std::move(accepted[a++]));
      // accepted[a] (if any) is the first span ending after m.start: m overlaps it iff it starts before m.end.
      if (a < accepted.size() && accepted[a].start < m.end) continue;
      merged.push_back({std::string(text.substr(m.start, m.end - m.start)), m.start, m.end, kind});
    }
    while (a < accepted.size()) merged.push_back(std::move(accepted[a++]));
    accepted = std::move(merged);
  };
  // Every URL, e-mail and Windows-path match, dropped ones included: a Unix
  // path that overlaps any of them is dropped, whichever of them was kept.
  std::vector<std::pair<std::size_t, std::size_t>> collected;
  const auto add_kind = [&](SpanKind kind) {
    const std::vector<SpanMatch> matches = find_all_spans(kind, text);
    for (const SpanMatch& m : matches) collected.emplace_back(m.start, m.end);
    accept(kind, matches);
  };
  if (protect_urls_) add_kind(SpanKind::Url);
  if (protect_emails_) add_kind(SpanKind::Email);
  if (protect_paths_) {
    add_kind(SpanKind::WinPath);
    accept(SpanKind::UnixPath, clear_of(find_all_spans(SpanKind::UnixPath, text), std::move(collected)));
  }
  return accepted;
}

std::string SpanProtector::protect(std::string_view text) {
  std::vector<ProtectedSpan> found = collect(text);
  if (found.empty()) return std::string(text);
  // Numbered from the end of the text (the last span takes the counter's
  // current value); the text is then rebuilt in one forward pass, which gives
  // what replacing span by span from the end would, since no two overlap.
  const std::uint64_t first_number = spans_.size();
  const std::size_t count = found.size();
  std::vector<std::string> placeholders(count);
  std::size_t out_size = text.size();
  for (std::size_t j = 0; j < count; ++j) {
    placeholders[j] = placeholder_text(found[j].kind, first_number + (count - 1 - j));
    out_size = out_size - (found[j].end - found[j].start) + placeholders[j].size();
  }
  std::string out;
  out.reserve(out_size);
  std::size_t pos = 0;
  for (std::size_t j = 0; j < count; ++j) {
    out.append(text.substr(pos, found[j].start - pos));
    out += placeholders[j];
    pos = found[j].end;
  }
  out.append(text.substr(pos));
  for (std::size_t j = count; j-- > 0;) spans_.push_back(std::move(found[j]));
  return out;
}

template <class Char>
std::optional<SpanProtector::Placeholder> SpanProtector::find_placeholder(std::basic_string_view<Char> text,
                                                                         std::size_t from) const noexcept {
  if (spans_.empty()) return std::nullopt;
  const auto made_here = [&](std::size_t at) -> std::optional<Placeholder> {
    const auto p = parse_placeholder(text, at);
    if (p && p->number < spans_.size() && spans_[p->number].kind == p->kind) return Placeholder{at, p->end, p->number};
    return std::nullopt;
  };
  if constexpr (sizeof(Char) == 1) {
    // Searched by its second byte: encoded text is full of PUA codes that
    // share the lead byte, while A0 is rare in both Arabic letters and codes.
    for (std::size_t j = text.find(static_cast<char>(kLead1), from + 1); j != std::string_view::npos;
         j = text.find(static_cast<char>(kLead1), j + 1)) {
      if (byte_at(text, j - 1) != kLead0) continue;
      if (const auto found = made_here(j - 1)) return found;
    }
  } else {
    for (std::size_t j = from; j < text.size(); ++j) {
      if (text[j] - kKindNames[0].lead >= kSpanKindCount) continue;
      if (const auto found = made_here(j)) return found;
    }
  }
  return std::nullopt;
}

template <class Char>
std::string SpanProtector::restore_units(std::basic_string_view<Char> text) const {
  std::string out;
  const auto append = [&out](std::basic_string_view<Char> part) {
    if constexpr (sizeof(Char) == 1) {
      out.append(part);
    } else {
      utf8::append_utf8(out, std::span<const char32_t>(part));
    }
  };
  out.reserve(text.size());
  std::size_t copied = 0;
  for (auto p = find_placeholder(text, 0); p; p = find_placeholder(text, p->end)) {
    append(text.substr(copied, p->start - copied));
    out += spans_[p->number].text;
    copied = p->end;
  }
  append(text.substr(copied));
  return out;
}

std::string SpanProtector::restore(std::string_view text) const { return restore_units(text); }
std::string SpanProtector::restore(std::u32string_view text) const { return restore_units(text); }

std::optional<SpanProtector::Placeholder> SpanProtector::find_placeholder(std::u32string_view text,
                                                                         std::size_t from) const noexcept {
  return find_placeholder<char32_t>(text, from);
}

}  // namespace talvik
