// The encoder's protected path: length limit, control characters, span
// protection, normalization, replacement (optionally only between emoji
// clusters), span restoration.
#include <utf8proc.h>

#include <cstdint>
#include <string>
#include <utility>

#include "codec/protect.hpp"
#include "talvik/codec/encoder.hpp"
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

// The byte offset of the next character at or after `from` that may belong to
// an emoji cluster: U+200D (E2 80 8D), U+2600..U+27BF (E2 98..9E xx), or
// anything from U+10000 on (the emoji, skin tones and regional indicators all
// lie above U+1F000); npos when there is none.
[[nodiscard]] std::size_t next_emoji_candidate(std::string_view s, std::size_t from) noexcept {
  for (std::size_t i = from; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xF0) return i;
    if (b == 0xE2 && i + 1 < s.size()) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      if (b1 >= 0x98 && b1 <= 0x9E) return i;
      if (b1 == 0x80 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) == 0x8D) return i;
    }
  }
  return std::string_view::npos;
}

// Letters with no grapheme-cluster behaviour of their own: printable ASCII and
// the Arabic base letters (U+0621..U+063A, U+0641..U+064A). None is a control,
// an extender, a joiner, a spacing mark, a prepended mark, Hangul, a regional
// indicator, pictographic or an Indic consonant, so there is always a cluster
// boundary between two of them (UAX #29: nothing but GB999 applies).
[[nodiscard]] constexpr bool is_plain_base(char32_t c) noexcept {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0x0621 && c <= 0x063A) || (c >= 0x0641 && c <= 0x064A);
}

// Whether a plain letter starts at s[i] / ends just before s[i]. A lead or
// ASCII byte is never read as part of another character, so these agree with
// a forward decode whatever precedes them.
[[nodiscard]] inline bool plain_arabic_bytes(unsigned b0, unsigned b1) noexcept {
  return (b0 == 0xD8 && b1 >= 0xA1 && b1 <= 0xBA) || (b0 == 0xD9 && b1 >= 0x81 && b1 <= 0x8A);
}
[[nodiscard]] inline bool plain_starts_at(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b >= 0x20 && b <= 0x7E) return true;
  return i + 1 < s.size() && plain_arabic_bytes(b, static_cast<unsigned char>(s[i + 1]));
}
[[nodiscard]] inline bool plain_ends_at(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i - 1]);
  if (b >= 0x20 && b <= 0x7E) return true;
  return i >= 2 && plain_arabic_bytes(static_cast<unsigned char>(s[i - 2]), b);
}

// The last offset in (lo, x] between two plain letters, which is always a
// cluster boundary, or lo when there is none.
[[nodiscard]] std::size_t certain_boundary_before(std::string_view s, std::size_t lo, std::size_t x) noexcept {
  for (std::size_t q = x; q > lo; --q) {
    if (plain_ends_at(s, q) && plain_starts_at(s, q)) return q;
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

  SpanProtector protector(options_.protect_urls, options_.protect_emails, options_.protect_paths);
  std::string normalized = normalize(protector.protect(clean));
  if (code_point_trie_.entry_count() == 0) return protector.restore(normalized);
  // Morphemes are replaced only in the stretches between placeholders: a key
  // that matched inside one (a map with Latin letters, digits or these PUA
  // characters among its keys) would change it and lose the span it stands for.
  const auto replace = [&](std::string_view run) {
    return options_.preserve_emoji ? replace_between_emoji(run) : trie().replace_longest(run);
  };
  const std::string_view n = normalized;
  auto placeholder = protector.find_placeholder(n, 0);
  if (!placeholder) return protector.restore(replace(n));
  std::string encoded;
  encoded.reserve(n.size());
  std::size_t done = 0;
  for (; placeholder; placeholder = protector.find_placeholder(n, placeholder->end)) {
    if (placeholder->start > done) encoded += replace(n.substr(done, placeholder->start - done));
    encoded += n.substr(placeholder->start, placeholder->end - placeholder->start);
    done = placeholder->end;
  }
  if (done < n.size()) encoded += replace(n.substr(done));
  return protector.restore(encoded);
}

// Morphemes are replaced in the stretches between emoji grapheme clusters
// (extended clusters, as utf8proc segments them); the clusters are copied as
// they are, so no morpheme matches across one.
//
// Only the neighbourhood of a character that may belong to an emoji cluster is
// segmented: from the last offset before it that lies between two plain
// letters (always a boundary, after which utf8proc starts from its initial
// state) to the first such offset after it. Each window starts where the last
// one ended at the earliest, so the work stays linear.
std::string SarfEncoder::replace_between_emoji(std::string_view normalized) const {
  const MorphemeTrie& byte_trie = trie();
  std::size_t candidate = next_emoji_candidate(normalized, 0);
  if (candidate == std::string_view::npos) return byte_trie.replace_longest(normalized);
  std::string out;
  out.reserve(normalized.size());
  std::size_t pending = 0;  // start of the text not yet written out
  std::size_t window_end = 0;
  const auto close_cluster = [&](std::size_t start, std::size_t end, bool may_be_emoji) {
    if (!may_be_emoji) return;
    const std::string_view cluster = normalized.substr(start, end - start);
    if (!is_emoji_cluster(cluster)) return;
    if (start > pending) out += byte_trie.replace_longest(normalized.substr(pending, start - pending));
    out += cluster;
    pending = end;
  };
  while (candidate != std::string_view::npos) {
    std::size_t cluster_start = certain_boundary_before(normalized, window_end, candidate);
    bool cluster_may_be_emoji = false;
    utf8proc_int32_t state = 0;
    char32_t previous = 0;
    bool previous_plain = false;
    std::size_t i = cluster_start;
    while (i < normalized.size()) {
      const utf8::Decoded d = utf8::decode(normalized, i);
      const bool plain = is_plain_base(d.cp);
      if (i > cluster_start) {
        const bool certain = plain && previous_plain;
        if (certain && i > candidate) break;  // the window ends at a boundary past the candidate
        if (certain || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                        static_cast<utf8proc_int32_t>(d.cp), &state)) {
          close_cluster(cluster_start, i, cluster_may_be_emoji);
          cluster_start = i;
          cluster_may_be_emoji = false;
          if (certain) state = 0;
        }
      }
      cluster_may_be_emoji = cluster_may_be_emoji || may_make_emoji(d.cp);
      previous = d.cp;
      previous_plain = plain;
      i += d.len;
    }
    close_cluster(cluster_start, i, cluster_may_be_emoji);
    window_end = i;
    candidate = next_emoji_candidate(normalized, window_end);
  }
  if (pending < normalized.size()) out += byte_trie.replace_longest(normalized.substr(pending));
  return out;
}

}  // namespace talvik
