#pragma once

// Shared by the libFuzzer targets: each file defines LLVMFuzzerTestOneInput
// and checks its invariants with require(), which stops the run with the
// broken rule named, so libFuzzer keeps the input that broke it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace fuzz {

inline void require(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", rule);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

// The input of the targets that build a morpheme map: entries "key\x01code"
// separated by NUL bytes, then "\x02\x02", then the text. Calls
// entry(key, code) for every entry with a non-empty key and returns the text,
// or nothing when the separator is missing.
template <class Entry>
std::optional<std::string_view> read_map_and_text(std::string_view input, Entry&& entry) {
  const std::size_t split = input.find("\x02\x02");
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view table = input.substr(0, split);
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\0'), table.size());
    const std::string_view item = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    const std::size_t colon = item.find('\x01');
    if (colon == std::string_view::npos || colon == 0) continue;
    entry(item.substr(0, colon), item.substr(colon + 1));
  }
  return input.substr(split + 2);
}

}  // namespace fuzz
