#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Open addressing over positions in entries_ (position + 1; 0 is an empty
  // slot), so keys are stored once and lookups compare against entries_.
  [[nodiscard]] std::size_t slot_of(std::string_view key) const noexcept;
  void grow_index(std::size_t capacity);

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
};

struct MapStats {
  std::size_t total_morphemes = 0;
  std::size_t basic_pua_codes = 0;          // code points U+E000..U+F8FF over all values
  std::size_t supplementary_pua_codes = 0;  // code points U+F0000..U+FFFFD over all values
};

[[nodiscard]] MapStats map_stats(const MorphemeMap& map);

}  // namespace talvik
