#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvik/runtime/open_table.hpp"

// The morpheme map: morpheme -> code, in the caller's order.
namespace talvik {

// Keys are unique and keep the order of first insertion; inserting an existing
// key replaces its value in place. Nothing about keys or values is checked.
class MorphemeMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  MorphemeMap() = default;

  void reserve(std::size_t n);
  void insert(std::string key, std::string value);

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  [[nodiscard]] auto begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] auto end() const noexcept { return entries_.end(); }
  // The value of `key`, or nullptr.
  [[nodiscard]] const std::string* find(std::string_view key) const;

  friend bool operator==(const MorphemeMap& a, const MorphemeMap& b) { return a.entries_ == b.entries_; }

 private:
  // The index holds positions in entries_, so keys are stored once.
  [[nodiscard]] auto key_at() const noexcept {
    return [this](std::uint32_t position) -> std::string_view { return entries_[position].first; };
  }

  std::vector<Entry> entries_;
  TextPositions positions_;
};

struct MapStats {
  std::size_t total_morphemes = 0;
  std::size_t basic_pua_codes = 0;          // code points U+E000..U+F8FF over all values
  std::size_t supplementary_pua_codes = 0;  // code points U+F0000..U+FFFFD over all values
};

[[nodiscard]] MapStats map_stats(const MorphemeMap& map);

}  // namespace talvik
