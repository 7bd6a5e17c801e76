#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Span protection for the encoder's protected path: URLs, e-mail addresses and
// file paths are cut out of a text and replaced by placeholders that
// normalization and the morpheme map leave alone, then put back afterwards.
//
// The four span patterns, as a Perl-family engine applies them (leftmost
// match, leftmost-first alternatives, successive matches never overlap, \s the
// Unicode White_Space property, (?i) simple case folding):
//
//   URL       (?i)(https?|ftp|file)://[^\s<>\[\]{}|\\^`\x00-\x1F\x7F]+
//   EMAIL     (?i)[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}
//   WINPATH   (?i)(?:[A-Z]:|\\\\[a-zA-Z0-9._-]+)(?:\\[^\s\\:*?<>|]+)+
//   UNIXPATH  (?:/[a-zA-Z0-9._-]+)+(?:/[a-zA-Z0-9._-]*)?
//
// Under simple case folding the ASCII letters of the (?i) patterns also match
// U+017F (long s, for s) and U+212A (Kelvin sign, for k); nothing else folds
// to an ASCII letter. The scanners are hand-written: one forward pass each,
// linear in the text whatever it holds, no tables built at run time.
namespace talvik {

enum class SpanKind : std::uint8_t { Url = 0, Email = 1, WinPath = 2, UnixPath = 3 };

inline constexpr std::size_t kSpanKindCount = 4;

// A match as byte offsets into the scanned text, end exclusive; never empty.
struct SpanMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const SpanMatch&, const SpanMatch&) = default;
};

// The leftmost match of the kind's pattern that starts at or after `from`.
// Matches start and end on character boundaries; ill-formed UTF-8 is never
// read past, and each maximal ill-formed subpart counts as one character that
// is neither a letter nor whitespace.
[[nodiscard]] std::optional<SpanMatch> find_span(SpanKind kind, std::string_view text, std::size_t from = 0) noexcept;

// Every match of the kind's pattern, left to right, each search starting where
// the previous match ended (what a regex engine's find-all yields).
[[nodiscard]] std::vector<SpanMatch> find_all_spans(SpanKind kind, std::string_view text);

struct ProtectedSpan {
  std::string text;        // the matched bytes
  std::size_t start = 0;   // byte offsets into the text the patterns ran on
  std::size_t end = 0;
  SpanKind kind = SpanKind::Url;
};

// The placeholder of a span: the kind's prefix (a PUA character and the kind's
// name), the number in decimal, then U+E8FF.
[[nodiscard]] std::string placeholder_text(SpanKind kind, std::uint64_t number);

// Protection for one encoder call. protect() replaces every accepted span by a
// placeholder and remembers it; restore() puts the remembered spans back.
//
// Spans are collected kind by kind (URL, EMAIL, WINPATH, UNIXPATH, each only if
// its switch is on, WINPATH and UNIXPATH both by the path switch); a match that
// overlaps a span accepted before it is dropped, whatever the kinds, so the
// accepted spans never overlap. A UNIXPATH match is also dropped when it
// overlaps a URL, EMAIL or WINPATH match that was itself dropped. They are numbered from the end of the text: the
// last one gets the counter's current value, the one before it the next, and
// so on.
class SpanProtector {
 public:
  SpanProtector(bool protect_urls, bool protect_emails, bool protect_paths) noexcept
      : protect_urls_(protect_urls), protect_emails_(protect_emails), protect_paths_(protect_paths) {}

  [[nodiscard]] std::string protect(std::string_view text);

  // Replaces every occurrence of a placeholder this protector made by its span
  // text, in one left-to-right pass (a restored span is not searched again).
  // An occurrence that was already in the caller's text is replaced too: the
  // text gives no way to tell the two apart. The text is UTF-8 or code points
  // (as the encoder holds it); the result is UTF-8 either way.
  [[nodiscard]] std::string restore(std::string_view text) const;
  [[nodiscard]] std::string restore(std::u32string_view text) const;

  // The first placeholder this protector made that occurs in `text` at or
  // after `from`, with the number of the span it stands for.
  struct Placeholder {
    std::size_t start;
    std::size_t end;
    std::uint64_t number;
  };
  [[nodiscard]] std::optional<Placeholder> find_placeholder(std::u32string_view text, std::size_t from) const noexcept;

  // The spans replaced so far, indexed by their placeholder number.
  [[nodiscard]] const std::vector<ProtectedSpan>& spans() const noexcept { return spans_; }

 private:
  [[nodiscard]] std::vector<ProtectedSpan> collect(std::string_view text) const;
  template <class Char>
  [[nodiscard]] std::optional<Placeholder> find_placeholder(std::basic_string_view<Char> text,
                                                            std::size_t from) const noexcept;
  template <class Char>
  [[nodiscard]] std::string restore_units(std::basic_string_view<Char> text) const;

  std::vector<ProtectedSpan> spans_;
  bool protect_urls_;
  bool protect_emails_;
  bool protect_paths_;
};

}  // namespace talvik
