// The encoder's protected path: length limit, control characters, span
// protection, normalization, replacement (optionally only between emoji
// clusters), span restoration.
#include <utf8proc.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "codec/protect.hpp"
#include "talvik/codec/encoder.hpp"
#include "talvik/runtime/scratch.hpp"
#include "talvik/text/chars.hpp"
#include "talvik/text/utf8.hpp"
#include "text/bytes.hpp"

namespace talvik {
namespace {

// C0 controls other than tab, line feed and carriage return; DEL; C1 controls
// (U+0080..U+009F, encoded C2 80..C2 9F).
[[nodiscard]] inline std::size_t control_len(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20) return (b == '\t' || b == '\n' || b == '\r') ? 0 : 1;
  if (b == 0x7F) return 1;
  if (b == 0xC2 && i + 1 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    return (b1 >= 0x80 && b1 <= 0x9F) ? 2 : 0;
  }
  return 0;
}

// Past whole words that hold no byte below 0x20, no DEL and no C2 (the lead
// byte of every C1 control), eight bytes at a time.
[[nodiscard]] std::size_t skip_control_free_words(std::string_view s, std::size_t i) noexcept {
  while (i + 8 <= s.size()) {
    const std::uint64_t word = bytes::load8(s.data() + i);
    if (bytes::has_byte_below(word, 0x20) || bytes::has_byte_equal(word, 0x7F) || bytes::has_byte_equal(word, 0xC2)) {
      break;
    }
    i += 8;
  }
  return i;
}

// The text without control characters; `storage` holds the copy when one is needed.
[[nodiscard]] std::string_view strip_controls(std::string_view text, std::string& storage) {
  std::size_t kept = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size();) {
    i = skip_control_free_words(text, i);
    if (i == text.size()) break;
    const std::size_t len = control_len(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    if (storage.empty()) storage.reserve(text.size());
    storage.append(text.substr(kept, i - kept));
    i += len;
    kept = i;
  }
  if (kept == 0) return text;
  storage.append(text.substr(kept));
  return storage;
}

// The index of the next character at or after `from` that may belong to an
// emoji cluster: U+200D, U+2600..U+27BF, or anything from U+10000 on (the
// emoji, skin tones and regional indicators all lie above U+1F000); npos when
// there is none.
[[nodiscard]] std::size_t next_emoji_candidate(std::u32string_view s, std::size_t from) noexcept {
  for (std::size_t i = from; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c >= 0x10000 || c == 0x200D || (c >= 0x2600 && c <= 0x27BF)) return i;
  }
  return std::u32string_view::npos;
}

// Letters with no grapheme-cluster behaviour of their own: printable ASCII and
// the Arabic base letters (U+0621..U+063A, U+0641..U+064A). None is a control,
// an extender, a joiner, a spacing mark, a prepended mark, Hangul, a regional
// indicator, pictographic or an Indic consonant, so there is always a cluster
// boundary between two of them (UAX #29: nothing but GB999 applies).
[[nodiscard]] constexpr bool is_plain_base(char32_t c) noexcept {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0x0621 && c <= 0x063A) || (c >= 0x0641 && c <= 0x064A);
}

// The last index in (lo, x] between two plain letters, which is always a
// cluster boundary, or lo when there is none.
[[nodiscard]] std::size_t certain_boundary_before(std::u32string_view s, std::size_t lo, std::size_t x) noexcept {
  for (std::size_t q = x; q > lo; --q) {
    if (is_plain_base(s[q - 1]) && q < s.size() && is_plain_base(s[q])) return q;
  }
  return lo;
}

// A cluster can only be an emoji cluster if it holds one of these.
[[nodiscard]] constexpr bool may_make_emoji(char32_t c) noexcept {
  return is_emoji_code_point(c) || c == 0x200D || is_skin_tone_modifier(c) || is_regional_indicator(c);
}

}  // namespace

Result<std::string> SarfEncoder::encode_protected(std::string_view text) const {
  if (options_.max_input_length && text.size() > *options_.max_input_length) {
    return std::unexpected(CoreError::encoding("Input length " + std::to_string(text.size()) + " exceeds maximum " +
                                               std::to_string(*options_.max_input_length)));
  }
  if (text.empty()) return std::string();
  std::string stripped;
  const std::string_view clean = options_.strip_control_chars ? strip_controls(text, stripped) : text;

  // The spans are found in UTF-8, where their scanners work; normalization,
  // replacement and restoration then run over code points, as the direct
  // path's do.
  SpanProtector protector(options_.protect_urls, options_.protect_emails, options_.protect_paths);
  scratch::Buffer points;
  scratch::Buffer normalized;
  char32_t max_char = 0;
  utf8::append_code_points(points.text(), protector.protect(clean), max_char);
  normalize(std::span<const char32_t>(points.text()), normalized.text(), max_char);
  const std::u32string_view n = normalized.text();
  if (trie_.entry_count() == 0) return protector.restore(n);
  // Morphemes are replaced only in the stretches between placeholders: a key
  // that matched inside one (a map with Latin letters, digits or these PUA
  // characters among its keys) would change it and lose the span it stands for.
  scratch::Buffer encoded;
  std::u32string& out = encoded.text();
  const auto replace = [&](std::u32string_view run) {
    if (options_.preserve_emoji) {
      replace_between_emoji(run, out);
    } else {
      trie_.replace_longest(std::span<const char32_t>(run), out, max_char);
    }
  };
  std::size_t done = 0;
  for (auto placeholder = protector.find_placeholder(n, 0); placeholder;
       placeholder = protector.find_placeholder(n, placeholder->end)) {
    replace(n.substr(done, placeholder->start - done));
    out.append(n.substr(placeholder->start, placeholder->end - placeholder->start));
    done = placeholder->end;
  }
  replace(n.substr(done));
  return protector.restore(std::u32string_view(out));
}

// Morphemes are replaced in the stretches between emoji grapheme clusters
// (extended clusters, as utf8proc segments them); the clusters are copied as
// they are, so no morpheme matches across one.
//
// Only the neighbourhood of a character that may belong to an emoji cluster is
// segmented: from the last index before it that lies between two plain
// letters (always a boundary, after which utf8proc starts from its initial
// state) to the first such index after it. Each window starts where the last
// one ended at the earliest, so the work stays linear.
void SarfEncoder::replace_between_emoji(std::u32string_view normalized, std::u32string& out) const {
  char32_t max_char = 0;  // (the caller has no use for it)
  const auto replace = [&](std::size_t from, std::size_t to) {
    trie_.replace_longest(std::span<const char32_t>(normalized.substr(from, to - from)), out, max_char);
  };
  std::size_t pending = 0;  // start of the text not yet written out
  std::size_t window_end = 0;
  const auto close_cluster = [&](std::size_t start, std::size_t end, bool may_be_emoji) {
    if (!may_be_emoji) return;
    const std::u32string_view cluster = normalized.substr(start, end - start);
    if (!is_emoji_cluster(cluster)) return;
    replace(pending, start);
    out.append(cluster);
    pending = end;
  };
  for (std::size_t candidate = next_emoji_candidate(normalized, 0); candidate != std::u32string_view::npos;
       candidate = next_emoji_candidate(normalized, window_end)) {
    std::size_t cluster_start = certain_boundary_before(normalized, window_end, candidate);
    bool cluster_may_be_emoji = false;
    utf8proc_int32_t state = 0;
    std::size_t i = cluster_start;
    for (; i < normalized.size(); ++i) {
      const char32_t c = normalized[i];
      if (i > cluster_start) {
        const char32_t previous = normalized[i - 1];
        const bool certain = is_plain_base(c) && is_plain_base(previous);
        if (certain && i > candidate) break;  // the window ends at a boundary past the candidate
        if (certain || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                        static_cast<utf8proc_int32_t>(c), &state)) {
          close_cluster(cluster_start, i, cluster_may_be_emoji);
          cluster_start = i;
          cluster_may_be_emoji = false;
          if (certain) state = 0;
        }
      }
      cluster_may_be_emoji = cluster_may_be_emoji || may_make_emoji(c);
    }
    close_cluster(cluster_start, i, cluster_may_be_emoji);
    window_end = i;
  }
  replace(pending, normalized.size());
}

}  // namespace talvik
