#include "talvik/text/normalize.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "talvik/runtime/scratch.hpp"
#include "talvik/text/chars.hpp"
#include "talvik/text/utf8.hpp"
#include "text/utf8_escaped.hpp"

namespace talvik {

NormalizationLevel parse_level(std::string_view name) noexcept {
  if (name == "light") return NormalizationLevel::Light;
  if (name == "aggressive") return NormalizationLevel::Aggressive;
  return NormalizationLevel::Medium;
}

std::string_view level_name(NormalizationLevel level) noexcept {
  switch (level) {
    case NormalizationLevel::Light: return "light";
    case NormalizationLevel::Medium: return "medium";
    case NormalizationLevel::Aggressive: return "aggressive";
  }
  return "medium";
}

char32_t NormalizationSettings::alef_table(char32_t c) noexcept {
  switch (c) {
    case 0x0623: case 0x0625: case 0x0622: case 0x0671: return 0x0627;
    default: return 0;
  }
}

char32_t NormalizationSettings::digit_table(char32_t c) noexcept {
  return c >= 0x0660 && c <= 0x0669 ? U'0' + (c - 0x0660) : 0;
}

char32_t NormalizationSettings::apostrophe_table(char32_t c) noexcept {
  switch (c) {
    case 0x2019: case 0x2018: case 0x201B: case 0x02BC: case 0x02BB: case 0xFF07: return U'\'';
    default: return 0;
  }
}

char32_t NormalizationSettings::dash_table(char32_t c) noexcept {
  switch (c) {
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015:
    case 0x2212: case 0xFE58: case 0xFE63: case 0xFF0D: return U'-';
    default: return 0;
  }
}

namespace {

using utf8::grow_uninitialized;
using utf8::is_surrogate;
using utf8::raise_max_char;

// A surrogate is never folded: the UTF-8 operations carry ill-formed bytes
// through the kernels as surrogates (utf8_escaped.hpp), and a host string that
// holds one is refused by its caller anyway (max_char says so).

// ---- the rules, one code point at a time -------------------------------------------

// The invisible formatting characters that every level removes.
[[nodiscard]] constexpr bool is_invisible_formatting(char32_t c) noexcept {
  return (c >= 0x200B && c <= 0x200D) || c == 0xFEFF || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

inline constexpr char32_t kDrop = 0xFFFFFFFF;

// What a level does to one code point of U+0600..U+06FF: kDrop, or the code
// point it becomes (itself when kept). The level's steps collapse into one
// lookup: every step matches single characters, so a removal cannot make a new
// match, and no replacement yields a character that any step touches (the
// results are U+0627, U+0647, U+0648, U+064A and ASCII digits), so neither the
// order of the steps nor running them as separate passes changes the outcome.
[[nodiscard]] constexpr char32_t fold_arabic_for_level(char32_t c, NormalizationLevel level) noexcept {
  const bool medium_up = level != NormalizationLevel::Light;
  const bool aggressive = level == NormalizationLevel::Aggressive;
  if (is_level_mark(c)) return kDrop;
  if (c == 0x0640) return kDrop;                                  // tatweel
  if (c == 0x0623 || c == 0x0625 || c == 0x0622) return 0x0627;
  if (c == 0x0649) return 0x064A;
  if (c >= 0x0660 && c <= 0x0669) return U'0' + (c - 0x0660);
  if (medium_up && c == 0x0624) return 0x0648;
  if (medium_up && c == 0x0626) return 0x064A;
  if (medium_up && c == 0x0671) return 0x0627;
  if (aggressive && c == 0x0629) return 0x0647;
  return c;
}

[[nodiscard]] constexpr bool is_zero_width(char32_t c) noexcept {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

[[nodiscard]] constexpr bool is_control(char32_t c) noexcept {
  return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The settings with the enumerations clamped (a value above 2 behaves like 2).
struct CharRules {
  explicit CharRules(const NormalizationSettings& settings) noexcept
      : s(settings),
        zero_width_mode(std::min<std::uint8_t>(settings.zero_width_mode, 2)),
        control_char_mode(std::min<std::uint8_t>(settings.control_char_mode, 2)) {}

  const NormalizationSettings& s;
  std::uint8_t zero_width_mode;
  std::uint8_t control_char_mode;
};

// kDrop, or the code point to append (c itself when kept). A mapped code
// point is final: it is never looked up again.
[[nodiscard]] char32_t fold_char(char32_t c, const CharRules& r) noexcept {
  const NormalizationSettings& s = r.s;
  if (is_zero_width(c)) {
    if (r.zero_width_mode == 0) return kDrop;
    if (r.zero_width_mode == 1) return c == 0x200D ? c : kDrop;
    return c;
  }
  if (is_control(c)) {
    if (r.control_char_mode == 0) return c;
    if (r.control_char_mode == 1) return kDrop;
    return U' ';
  }
  if (s.remove_tatweel && c == 0x0640) return kDrop;
  if (s.strip_diacritics && is_stripped_diacritic(c)) return kDrop;
  if (s.normalize_alef) {
    if (const char32_t m = NormalizationSettings::alef_table(c)) return m;
  }
  if (s.normalize_taa_marbouta && c == 0x0629) return 0x0647;
  if (s.normalize_alef_maqsura && c == 0x0649) return 0x064A;
  if (s.normalize_digits) {
    if (const char32_t m = NormalizationSettings::digit_table(c)) return m;
  }
  if (s.normalize_apostrophes && NormalizationSettings::apostrophe_table(c) != 0) return U'\'';
  if (s.normalize_dashes && NormalizationSettings::dash_table(c) != 0) return U'-';
  if (s.normalize_decimal_separator && c == 0x066B) return U'.';
  return c;
}

// Which code points of U+0600..U+06FF a record changes, one bit each, built
// from its switches per call (a few word operations). Everything else in the
// block is copied without looking at the record.
class ArabicChanges {
 public:
  explicit constexpr ArabicChanges(const NormalizationSettings& s) noexcept {
    if (s.remove_tatweel) mark(0x0640, 0x0640);
    if (s.strip_diacritics) {
      mark(kStrippedDiacritics.first, kStrippedDiacritics.last);
      mark(kSuperscriptAlef, kSuperscriptAlef);
    }
    if (s.normalize_alef) {
      for (char32_t c : {0x0622, 0x0623, 0x0625, 0x0671}) mark(c, c);
    }
    if (s.normalize_taa_marbouta) mark(0x0629, 0x0629);
    if (s.normalize_alef_maqsura) mark(0x0649, 0x0649);
    if (s.normalize_digits) mark(0x0660, 0x0669);
    if (s.normalize_decimal_separator) mark(0x066B, 0x066B);
  }

  // c is in U+0600..U+06FF.
  [[nodiscard]] constexpr bool changes(char32_t c) const noexcept {
    return ((bits_[(c >> 6) & 3] >> (c & 0x3F)) & 1) != 0;
  }

 private:
  constexpr void mark(char32_t first, char32_t last) noexcept {
    for (char32_t c = first; c <= last; ++c) bits_[(c - 0x600) >> 6] |= std::uint64_t{1} << ((c - 0x600) & 63);
  }

  std::array<std::uint64_t, 4> bits_{};
};

// ---- readers and writers --------------------------------------------------------------
//
// The level and per-character kernels read code points from a reader and hand
// their results to a writer: a host string's units (std::uint8_t,
// std::uint16_t or char32_t, one per code point) into a code-point buffer, or
// UTF-8 into UTF-8 in one pass (utf8_escaped.hpp).

template <class Unit>
class UnitReader {
 public:
  explicit UnitReader(std::span<const Unit> units) noexcept : p_(units.data()), end_(p_ + units.size()) {}
  [[nodiscard]] bool done() const noexcept { return p_ == end_; }
  [[nodiscard]] char32_t next() noexcept { return *p_++; }

 private:
  const Unit* p_;
  const Unit* end_;
};

// Appends to a code-point buffer with room for what comes (the kernels never
// write more code points than they read) and keeps what max_char needs.
class PointWriter {
 public:
  PointWriter(std::u32string& out, std::size_t room) : out_(out) {
    const std::size_t start = out.size();
    grow_uninitialized(out, start + room);
    w_ = out.data() + start;
  }

  void put(char32_t c) noexcept {
    *w_++ = c;
    bits_ |= c;
    surrogate_ |= is_surrogate(c);
  }
  // c is below U+0800; written only when keep is 1, without a branch.
  void put_if(char32_t c, unsigned keep) noexcept {
    *w_ = c;
    bits_ |= c;
    w_ += keep;
  }

  void finish(char32_t& max_char) {
    out_.resize(static_cast<std::size_t>(w_ - out_.data()));
    raise_max_char(max_char, bits_, surrogate_);
  }

 private:
  std::u32string& out_;
  char32_t* w_;
  std::uint32_t bits_ = 0;
  bool surrogate_ = false;
};

// ---- normalization by level ----------------------------------------------------

// A level's fold of U+0000..U+07FF, one entry per code point: the code point it
// becomes in bits 0-10 and a keep bit (bit 15); a dropped one is 0. With it the
// common case is one load, one store and an add of the keep bit, no branches.
using LevelTable = std::array<std::uint16_t, 0x800>;
constexpr std::uint16_t kKeep = 0x8000;

constexpr LevelTable make_level_table(NormalizationLevel level) {
  LevelTable table{};
  for (char32_t c = 0; c < 0x800; ++c) {
    const char32_t folded = c >= 0x0600 && c <= 0x06FF ? fold_arabic_for_level(c, level) : c;
    table[c] = folded == kDrop ? 0 : static_cast<std::uint16_t>(folded | kKeep);
  }
  return table;
}

constexpr std::array<LevelTable, 3> kLevelTables = {
    make_level_table(NormalizationLevel::Light),
    make_level_table(NormalizationLevel::Medium),
    make_level_table(NormalizationLevel::Aggressive),
};

static_assert(kLevelTables[0][0x0640] == 0 && kLevelTables[1][0x0624] == (0x0648 | kKeep));
static_assert(kLevelTables[0][0x0629] == (0x0629 | kKeep) && kLevelTables[2][0x0629] == (0x0647 | kKeep));
static_assert(kLevelTables[0][0x0663] == (U'3' | kKeep) && kLevelTables[0][0x00E9] == (0x00E9 | kKeep));

// No level changes a code point below U+0100, which lets a text of one-byte
// units be copied as it is.
constexpr bool levels_keep_latin1() {
  for (const LevelTable& table : kLevelTables) {
    for (char32_t c = 0; c < 0x100; ++c) {
      if (table[c] != (c | kKeep)) return false;
    }
  }
  return true;
}
static_assert(levels_keep_latin1());

// A level outside the enumeration folds as much as the highest one.
[[nodiscard]] const LevelTable& level_table(NormalizationLevel level) noexcept {
  return kLevelTables[std::min<std::size_t>(static_cast<std::size_t>(level), 2)];
}

template <class Reader, class Writer>
void fold_by_level(Reader in, Writer& out, const LevelTable& table) noexcept {
  while (!in.done()) {
    const char32_t c = in.next();
    if (c < 0x800) {
      const unsigned e = table[c];
      out.put_if(e & 0x7FF, e >> 15);
    } else if (!is_invisible_formatting(c)) {
      out.put(c);
    }
  }
}

// ---- the per-character pass of a settings record ---------------------------------

template <class Reader, class Writer>
void fold_by_chars(Reader in, Writer& out, const CharRules& rules) noexcept {
  const bool keep_controls = rules.control_char_mode == 0;
  const ArabicChanges arabic(rules.s);
  while (!in.done()) {
    const char32_t c = in.next();
    // Printable ASCII and the Arabic letters the record leaves alone go straight through.
    const bool kept = c < 0x80 ? keep_controls || !is_control(c) : c - 0x0600 < 0x100 && !arabic.changes(c);
    const char32_t folded = kept ? c : fold_char(c, rules);
    if (folded != kDrop) out.put(folded);
  }
}

template <class Unit>
void fold_by_chars(std::span<const Unit> in, std::u32string& out, char32_t& max_char, const CharRules& rules) {
  PointWriter writer(out, in.size());
  fold_by_chars(UnitReader<Unit>(in), writer, rules);
  writer.finish(max_char);
}

// ---- whitespace modes ----------------------------------------------------------------

// Collapses every whitespace run of s[0, n) to one space in place and trims the
// result; returns [begin, end) of what is left. With keep_line_breaks, a
// carriage return directly before a line feed is dropped (CRLF becomes LF) and
// a line feed is kept and ends the run.
std::pair<std::size_t, std::size_t> collapse_whitespace(char32_t* s, std::size_t n, bool keep_line_breaks) noexcept {
  bool in_run = false;
  std::size_t o = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = s[i];
    if (keep_line_breaks && c == U'\r' && i + 1 < n && s[i + 1] == U'\n') continue;
    if (keep_line_breaks && c == U'\n') {
      s[o++] = U'\n';
      in_run = false;
    } else if (is_white_space(c)) {
      if (!in_run) s[o++] = U' ';
      in_run = true;
    } else {
      s[o++] = c;
      in_run = false;
    }
  }
  // After collapsing, the only whitespace left is U+0020 and (when kept) U+000A.
  const auto trimmed = [&](std::size_t k) { return s[k] == U' ' || s[k] == U'\n'; };
  std::size_t end = o;
  while (end > 0 && trimmed(end - 1)) --end;
  std::size_t begin = 0;
  while (begin < end && trimmed(begin)) ++begin;
  return {begin, end};
}

// ---- Unicode normalization forms -----------------------------------------------------

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const noexcept { std::free(p); }
};

// Appends the code points of well-formed UTF-8 in the form utf8proc's options select.
void append_in_form(std::u32string& out, std::string_view run, utf8proc_option_t options) {
  utf8proc_uint8_t* raw = nullptr;
  const utf8proc_ssize_t len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
                                            static_cast<utf8proc_ssize_t>(run.size()), &raw, options);
  const std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(raw);
  if (len == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
  char32_t ignored = 0;
  // An error is not expected for a well-formed run; keep the run as it is rather than lose it.
  const bool failed = len < 0 || owned == nullptr;
  utf8::append_code_points(
      out, failed ? run : std::string_view(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(len)),
      ignored);
}

// Appends the text in Form C (form 1) or Form KC (form 2 and above). utf8proc
// reads UTF-8, so each run between surrogates goes there and back; a surrogate
// is copied as it is and nothing composes across it.
template <class Unit>
void append_in_form(std::u32string& out, std::span<const Unit> in, std::uint8_t form) {
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                       (form >= 2 ? UTF8PROC_COMPAT : 0));
  std::string run;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t end = i;
    while (end < in.size() && !is_surrogate(in[end])) ++end;
    if (end > i) {
      run.clear();
      utf8::append_utf8(run, in.subspan(i, end - i));
      append_in_form(out, run, options);
    }
    for (; end < in.size() && is_surrogate(in[end]); ++end) out.push_back(in[end]);
    i = end;
  }
}

template <class Unit>
[[nodiscard]] bool all_ascii(std::span<const Unit> in) noexcept {
  std::uint32_t bits = 0;
  for (const Unit u : in) bits |= u;
  return bits < 0x80;
}

// ---- the full settings pipeline --------------------------------------------------------

template <class Unit>
void fold_by_settings(std::span<const Unit> in, std::u32string& out, char32_t& max_char, const CharRules& rules) {
  const NormalizationSettings& settings = rules.s;
  const std::size_t start = out.size();
  char32_t folded_max = 0;
  // Pure ASCII is already in both forms.
  if (settings.unicode_form != 0 && !all_ascii(in)) {
    scratch::Buffer formed;
    append_in_form(formed.text(), in, settings.unicode_form);
    fold_by_chars(std::span<const char32_t>(formed.text()), out, folded_max, rules);
  } else {
    fold_by_chars(in, out, folded_max, rules);
  }
  if (settings.whitespace_mode != 0) {
    const auto [begin, end] =
        collapse_whitespace(out.data() + start, out.size() - start, settings.whitespace_mode >= 2);
    out.erase(start + end);
    out.erase(start, begin);
    // Trimming may have removed the widest code point.
    const std::uint32_t bits = utf8::or_of(std::u32string_view(out).substr(start));
    folded_max = folded_max == utf8::kHoldsSurrogate ? folded_max : utf8::width_class(bits);
  }
  if (folded_max > max_char) max_char = folded_max;
}

}  // namespace

// ---- the Normalizer value ------------------------------------------------------------

Normalizer::Normalizer(NormalizationLevel level) noexcept : mode_(Mode::Level), level_(level) {}

Normalizer::Normalizer(Mode mode, const NormalizationSettings& settings) noexcept
    : mode_(mode), settings_(settings) {}

Normalizer Normalizer::full(const NormalizationSettings& settings) noexcept { return {Mode::Settings, settings}; }

Normalizer Normalizer::per_character(const NormalizationSettings& settings) noexcept {
  return {Mode::Characters, settings};
}

template <class Unit>
void Normalizer::apply_units(std::span<const Unit> text, std::u32string& out, char32_t& max_char) const {
  const CharRules rules(settings_);
  if (mode_ == Mode::Settings) return fold_by_settings(text, out, max_char, rules);
  if (mode_ == Mode::Characters) return fold_by_chars(text, out, max_char, rules);
  if constexpr (sizeof(Unit) == 1) {
    out.append(text.begin(), text.end());
    std::uint32_t bits = 0;
    for (const Unit u : text) bits |= u;
    return raise_max_char(max_char, bits, false);
  } else {
    PointWriter writer(out, text.size());
    fold_by_level(UnitReader<Unit>(text), writer, level_table(level_));
    writer.finish(max_char);
  }
}

template void Normalizer::apply_units(std::span<const std::uint8_t>, std::u32string&, char32_t&) const;
template void Normalizer::apply_units(std::span<const std::uint16_t>, std::u32string&, char32_t&) const;
template void Normalizer::apply_units(std::span<const char32_t>, std::u32string&, char32_t&) const;

std::string Normalizer::operator()(std::string_view utf8) const {
  if (utf8.empty()) return {};
  std::string out;
  if (mode_ == Mode::Settings) {
    // The Unicode forms may lengthen a text: through a code-point buffer.
    scratch::Buffer points;
    scratch::Buffer normalized;
    utf8::append_escaped(points.text(), utf8);
    char32_t max_char = 0;
    apply_units(std::span<const char32_t>(points.text()), normalized.text(), max_char);
    utf8::append_unescaped(out, normalized.text());
    return out;
  }
  // The level and per-character folds never lengthen a code point's UTF-8, so
  // the result fits the text's size, plus the byte that put_if may store past
  // the end.
  const CharRules rules(settings_);
  out.resize_and_overwrite(utf8.size() + 1, [&](char* buffer, std::size_t) noexcept {
    utf8::EscapedWriter writer(buffer);
    if (mode_ == Mode::Characters) {
      fold_by_chars(utf8::EscapedReader(utf8), writer, rules);
    } else {
      fold_by_level(utf8::EscapedReader(utf8), writer, level_table(level_));
    }
    return static_cast<std::size_t>(writer.position() - buffer);
  });
  return out;
}

// Below U+0100 only the control class (U+0000..U+001F, U+007F..U+009F),
// whitespace and the Unicode forms can change a code point.
bool Normalizer::keeps_latin1() const noexcept {
  switch (mode_) {
    case Mode::Level: return true;
    case Mode::Characters: return settings_.control_char_mode == 0;
    case Mode::Settings: break;
  }
  return settings_.control_char_mode == 0 && settings_.whitespace_mode == 0 && settings_.unicode_form == 0;
}

// ---- the UTF-8 operations ------------------------------------------------------------

std::string normalize_with_level(std::string_view text, NormalizationLevel level) { return Normalizer(level)(text); }

std::string normalize_chars(std::string_view text, const NormalizationSettings& settings) {
  return Normalizer::per_character(settings)(text);
}

std::string normalize_with_settings(std::string_view text, const NormalizationSettings& settings) {
  return Normalizer::full(settings)(text);
}

}  // namespace talvik
