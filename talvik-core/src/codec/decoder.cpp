#include "talvik/codec/decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "codec/postprocess.hpp"
#include "talvik/runtime/scratch.hpp"
#include "talvik/text/chars.hpp"
#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"
#include "text/byte_level.hpp"

namespace talvik {

namespace {

// ---- byte-level decoding ------------------------------------------------------

// Byte-level decoding of units into out (appended); true when one was a surrogate.
template <class Unit>
bool append_decoded_bytes(std::span<const Unit> in, std::u32string& out) {
  const std::size_t start = out.size();
  utf8::grow_uninitialized(out, start + in.size());
  char32_t* w = out.data() + start;
  bool surrogate = false;
  for (const Unit u : in) {
    const char32_t c = u;
    const int b = byte_level::substitute_byte(c);
    *w++ = b < 0 ? c : static_cast<char32_t>(b);
    surrogate |= utf8::is_surrogate(c);
  }
  return surrogate;
}

// (A reduction without an early exit, so that it vectorizes.)
template <class Unit>
[[nodiscard]] bool has_substitute(std::span<const Unit> in) noexcept {
  if constexpr (sizeof(Unit) == 1) {
    return false;
  } else {
    bool found = false;
    for (const Unit u : in) found |= byte_level::is_substitute(u);
    return found;
  }
}

// ---- post-processing ----------------------------------------------------------
//
// The clean-up is defined as a sequence of regular-expression rules: collapse
// runs of spaces, trim, then joins that each delete single U+0020 spaces
// (letter-diacritic, diacritic-diacritic, before . ? U+061F, digit-digit,
// around @, inside "://", after a dot that starts a word), then collapse and
// trim again. After the first collapse and trim no two spaces touch and the text
// starts and ends with a non-space; the joins only ever delete a space, so every
// remaining space keeps the same two neighbours until the end, the last collapse
// and trim find nothing to do, and each space's fate depends only on fixed
// context. That turns the whole sequence into one left-to-right pass over the
// trimmed text that decides each run of spaces once, from its neighbours:
//
// - The three repeated joins (letter-diacritic, diacritic-diacritic, digits)
//   settle within two applications: a qualifying pair that one application skips
//   because its left character was consumed by the match just before it is
//   joined by the next, which cannot skip it again. Their caps (15, 10, 5) never
//   bind, so the result is "delete every space between a qualifying pair".
// - Deleting the space before every "." means the dot-word join never sees a
//   space in front of its dot, so it cannot be blocked by the previous match;
//   only the character after the letters needs the earlier joins' verdict on
//   the space there, which is looked up ahead.
// - "://" with its optional spaces is decided from the colon: the space before
//   it, the one between ":" and "//" and the one after "//".
//
// Look-ahead reads the text as the first collapse leaves it: a run of spaces
// counts as one space.

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Arabic letters U+0621..U+064A, U+066E..U+06D3 (U+0670 is also a joining mark).
[[nodiscard]] constexpr bool is_letter(char32_t c) noexcept {
  return (c >= 0x0621 && c <= 0x064A) || (c >= 0x066E && c <= 0x06D3);
}
// ASCII and Arabic-Indic digits.
[[nodiscard]] constexpr bool is_digit(char32_t c) noexcept {
  return (c >= U'0' && c <= U'9') || (c >= 0x0660 && c <= 0x0669);
}
[[nodiscard]] constexpr bool is_ascii_letter(char32_t c) noexcept {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

template <class Char>
[[nodiscard]] std::size_t skip_spaces(const Char* p, std::size_t i, std::size_t n) noexcept {
  while (i < n && p[i] == U' ') ++i;
  return i;
}

// Whether "//", after at most one (collapsed) space, starts at p[i].
template <class Char>
[[nodiscard]] bool is_scheme_rest(const Char* p, std::size_t i, std::size_t n) noexcept {
  i = skip_spaces(p, i, n);
  return i + 1 < n && p[i] == U'/' && p[i + 1] == U'/';
}

// Whether a space run just before p[t] goes whatever stands on its left:
// before ".", "?", U+061F and "@", and before a ":" that "//" follows.
template <class Char>
[[nodiscard, gnu::always_inline]] inline bool goes_before(const Char* p, std::size_t t, std::size_t n) noexcept {
  switch (p[t]) {
    case U'.':
    case U'?':
    case U'@':
    case 0x061F:
      return true;
    case U':':
      return is_scheme_rest(p, t + 1, n);
    default:
      return false;
  }
}

// Whether the space run at p[s], whose left neighbour is an ASCII letter, is
// deleted before the dot-word join runs.
template <class Char>
[[nodiscard]] bool is_dropped_after_letter(const Char* p, std::size_t s, std::size_t n) noexcept {
  const std::size_t t = skip_spaces(p, s, n);
  return t < n && goes_before(p, t, n);
}

// Whether the text from p[i] on starts a dot-word: two or more ASCII letters,
// then White_Space or the end of the text, as seen after the earlier joins.
template <class Char>
[[nodiscard]] bool is_dot_word(const Char* p, std::size_t i, std::size_t n) noexcept {
  std::size_t e = i;
  while (e < n && is_ascii_letter(p[e])) ++e;
  if (e - i < 2) return false;
  if (e == n) return true;
  if (p[e] == U' ') return !is_dropped_after_letter(p, e, n);
  return is_white_space(p[e]);
}

// The one pass over the trimmed text p[begin, end). Spaces are visited in
// order; the second and later spaces of a run always go, and the first goes
// when joins(s) says so. Spaces are deleted by moving what stays to the front
// of the buffer.
template <class Char>
class SpaceJoiner {
 public:
  SpaceJoiner(Char* p, std::size_t begin, std::size_t end) noexcept : p_(p), end_(end), segment_(begin) {}

  void operator()(std::size_t s) noexcept {
    const bool drop = s == after_space_ || joins(s);
    after_space_ = s + 1;
    if (drop) {
      w_ = shift_down(w_, segment_, s);
      segment_ = s + 1;
    }
  }

  // Length of the result, which starts at the front of the buffer.
  std::size_t finish() noexcept { return shift_down(w_, segment_, end_); }

 private:
  // Asked only for the first space of a run, with a non-space on both sides.
  // Look-behind stays in [segment_, s): those units are still the original
  // text, while the compaction may have overwritten what lies before.
  bool joins(std::size_t s) noexcept {
    const Char* p = p_;
    const std::size_t n = end_;
    if (s == scheme_tail_) return true;
    const char32_t left = p[s - 1];
    if (left == U'@') return true;
    if (left == U'/' && s - segment_ >= 3 && p[s - 2] == U'/' && p[s - 3] == U':') return true;
    const std::size_t t = skip_spaces(p, s + 1, n);  // the right neighbour
    if (t >= n) return false;  // excluded by the trim; keeps look-ahead in bounds
    if (goes_before(p, t, n)) return true;
    const char32_t right = p[t];
    if (right == U'/') {
      if (left != U':' || t + 1 >= n || p[t + 1] != U'/') return false;
      if (t + 2 < n && p[t + 2] == U' ') scheme_tail_ = t + 2;
      return true;
    }
    if (is_joining_mark(right)) return is_letter(left) || is_joining_mark(left);
    if (is_digit(right)) return is_digit(left);
    if (left == U'.' && is_ascii_letter(right)) return is_dot_word(p, t, n);
    return false;
  }

  // Moves p_[from, to) down to p_[w]; returns the new write index.
  std::size_t shift_down(std::size_t w, std::size_t from, std::size_t to) noexcept {
    if (w != from) std::memmove(p_ + w, p_ + from, (to - from) * sizeof(Char));
    return w + (to - from);
  }

  Char* p_;
  std::size_t end_;
  std::size_t segment_;              // start of the units not yet moved
  std::size_t scheme_tail_ = kNone;  // the space after ": //", decided at its middle space
  std::size_t w_ = 0;
  std::size_t after_space_ = kNone;  // one past the last space seen
};

}  // namespace

template <class Char>
std::size_t postprocess(std::span<Char> text) noexcept {
  Char* p = text.data();
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_white_space(p[begin])) ++begin;
  while (end > begin && is_white_space(p[end - 1])) --end;
  SpaceJoiner<Char> joiner(p, begin, end);
  for (std::size_t i = begin; i < end; ++i) {
    if (p[i] == U' ') joiner(i);
  }
  return joiner.finish();
}

template std::size_t postprocess(std::span<char32_t>) noexcept;
template std::size_t postprocess(std::span<char16_t>) noexcept;

template <class Unit>
void decode_bytes(std::span<const Unit> text, std::u32string& out, char32_t& max_char) {
  const std::size_t start = out.size();
  const bool surrogate = append_decoded_bytes(text, out);
  utf8::raise_max_char(max_char, utf8::or_of(std::u32string_view(out).substr(start)), surrogate);
}

std::string decode_bytes(std::string_view text) {
  return utf8::through_code_points(text, [](std::span<const char32_t> points, std::u32string& out,
                                            char32_t& max_char) { decode_bytes(points, out, max_char); });
}

SarfDecoder::SarfDecoder(const MorphemeMap& map) : trie_(MorphemeTrie::reverse(map)) {}

template <class Unit, class Out>
void SarfDecoder::decode(std::span<const Unit> text, Out& out, char32_t& max_char) const {
  using Char = typename Out::value_type;
  const std::size_t start = out.size();
  bool surrogate = false;
  char32_t replaced_max = 0;
  if (!has_substitute(text)) {
    trie_.replace_longest(text, out, replaced_max);
    surrogate = replaced_max == utf8::kHoldsSurrogate;
  } else {
    scratch::Buffer bytes;
    surrogate = append_decoded_bytes(text, bytes.text());
    trie_.replace_longest(std::span<const char32_t>(bytes.text()), out, replaced_max);
  }
  out.resize(start + postprocess(std::span<Char>(out.data() + start, out.size() - start)));
  // The clean-up may remove the widest character, so the width is taken after it.
  utf8::raise_max_char(max_char, utf8::or_of(std::basic_string_view<Char>(out).substr(start)), surrogate);
}

std::string SarfDecoder::decode(std::string_view text) const {
  return utf8::through_code_points(text, [this](std::span<const char32_t> points, std::u32string& out,
                                                char32_t& max_char) { decode(points, out, max_char); });
}

template void decode_bytes(std::span<const std::uint8_t>, std::u32string&, char32_t&);
template void decode_bytes(std::span<const std::uint16_t>, std::u32string&, char32_t&);
template void decode_bytes(std::span<const char32_t>, std::u32string&, char32_t&);
template void SarfDecoder::decode(std::span<const std::uint8_t>, std::u32string&, char32_t&) const;
template void SarfDecoder::decode(std::span<const std::uint16_t>, std::u32string&, char32_t&) const;
template void SarfDecoder::decode(std::span<const char32_t>, std::u32string&, char32_t&) const;
template void SarfDecoder::decode(std::span<const char16_t>, std::u16string&, char32_t&) const;

}  // namespace talvik
