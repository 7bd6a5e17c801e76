// The encoder's protected path: length limit, control characters, span
// protection, normalization, replacement (optionally only between emoji
// clusters), span restoration.
#include <utf8proc.h>

#include <string>
#include <utility>

#include "talvik/chars.hpp"
#include "talvik/encoder.hpp"
#include "talvik/protect.hpp"
#include "talvik/utf8.hpp"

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

// The text without control characters; `storage` holds the copy when one is needed.
[[nodiscard]] std::string_view strip_controls(std::string_view text, std::string& storage) {
  std::size_t i = 0;
  while (i < text.size() && control_len(text, i) == 0) ++i;
  if (i == text.size()) return text;
  storage.reserve(text.size());
  storage.append(text.substr(0, i));
  while (i < text.size()) {
    const std::size_t len = control_len(text, i);
    if (len == 0) storage.push_back(text[i++]);
    else i += len;
  }
  return storage;
}

// Whether the text holds a code point that any emoji cluster needs: U+200D
// (E2 80 8D), U+2600..U+27BF (E2 98..9E xx), or anything from U+10000 on (the
// emoji, skin tones and regional indicators all lie above U+1F000). Without one
// there is no emoji cluster and no segmentation to do.
[[nodiscard]] bool may_hold_emoji(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xF0) return true;
    if (b == 0xE2 && i + 1 < s.size()) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      if (b1 >= 0x98 && b1 <= 0x9E) return true;
      if (b1 == 0x80 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) == 0x8D) return true;
    }
  }
  return false;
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
  std::string encoded;
  if (trie_.entry_count() == 0) {
    encoded = std::move(normalized);
  } else if (options_.preserve_emoji) {
    encoded = replace_between_emoji(normalized);
  } else {
    encoded = trie_.replace_longest(normalized);
  }
  return protector.restore(encoded);
}

// Morphemes are replaced in the stretches between emoji grapheme clusters
// (extended clusters, as utf8proc segments them); the clusters are copied as
// they are, so no morpheme matches across one.
std::string SarfEncoder::replace_between_emoji(std::string_view normalized) const {
  if (!may_hold_emoji(normalized)) return trie_.replace_longest(normalized);
  std::string out;
  out.reserve(normalized.size());
  std::size_t pending = 0;        // start of the text not yet written out
  std::size_t cluster_start = 0;  // start of the cluster being read
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  const auto close_cluster = [&](std::size_t cluster_end) {
    const std::string_view cluster = normalized.substr(cluster_start, cluster_end - cluster_start);
    if (!is_emoji_cluster(cluster)) return;
    if (cluster_start > pending) out += trie_.replace_longest(normalized.substr(pending, cluster_start - pending));
    out += cluster;
    pending = cluster_end;
  };
  for (std::size_t i = 0; i < normalized.size();) {
    const utf8::Decoded d = utf8::decode(normalized, i);
    const auto cp = static_cast<utf8proc_int32_t>(d.cp);
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      close_cluster(i);
      cluster_start = i;
    }
    previous = cp;
    i += d.len;
  }
  close_cluster(normalized.size());
  if (pending < normalized.size()) out += trie_.replace_longest(normalized.substr(pending));
  return out;
}

}  // namespace talvik
