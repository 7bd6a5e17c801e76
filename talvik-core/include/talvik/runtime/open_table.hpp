#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

// The core's one hash table: open addressing with linear probing over a
// power-of-two array of slots that is never more than half full, so that a
// probe meets an empty slot within a few steps and a lookup nearly always
// touches one cache line. The table knows slots only; what a slot holds is the
// caller's: a key and its value side by side (the tokenizer's pair table), or
// a position in a sequence of keys kept elsewhere (TextPositions below), so
// that each key is stored once.
namespace talvik {

// Traits says what a slot is:
//   using Slot = ...;                        // cheap to copy
//   static constexpr Slot kEmpty = ...;      // the slot that holds nothing
//   static bool is_empty(const Slot&) noexcept;
// Lookups name the slot they seek by its hash and a predicate on slots;
// growing rehashes the held slots through a function the caller passes.
template <class Traits>
class OpenTable {
 public:
  using Slot = typename Traits::Slot;

  [[nodiscard]] std::size_t size() const noexcept { return used_; }
  // Every slot, the empty ones included, for a caller that visits them all.
  [[nodiscard]] std::span<Slot> slots() noexcept { return slots_; }
  [[nodiscard]] std::span<const Slot> slots() const noexcept { return slots_; }

  // Room for `items` slots in all before the table grows; hash_of(slot) is
  // the hash of a held slot.
  template <class HashOf>
  void reserve(std::size_t items, HashOf&& hash_of) {
    std::size_t capacity = 16;
    while (capacity < items * 2) capacity *= 2;
    if (capacity <= slots_.size()) return;
    std::vector<Slot> old(capacity, Traits::kEmpty);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (!Traits::is_empty(slot)) slots_[probe(hash_of(slot), [](const Slot&) { return false; })] = slot;
    }
  }

  // The slot on the probe path of `hash` that holds(slot) accepts, or null.
  template <class Holds>
  [[nodiscard]] const Slot* find(std::uint64_t hash, Holds&& holds) const noexcept {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[probe(hash, holds)];
    return Traits::is_empty(slot) ? nullptr : &slot;
  }

  // The slot that find(hash, holds) gives, or, when there is none, `slot` put
  // where the probe ended. Returns the slot found or put, and whether it was put.
  template <class Holds, class HashOf>
  std::pair<Slot&, bool> insert(std::uint64_t hash, Holds&& holds, const Slot& slot, HashOf&& hash_of) {
    if ((used_ + 1) * 2 > slots_.size()) reserve(std::max(used_ + 1, slots_.size()), hash_of);
    Slot& at = slots_[probe(hash, holds)];
    if (!Traits::is_empty(at)) return {at, false};
    at = slot;
    ++used_;
    return {at, true};
  }

 private:
  template <class Holds>
  [[nodiscard]] std::size_t probe(std::uint64_t hash, Holds&& holds) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (!Traits::is_empty(slots_[i]) && !holds(slots_[i])) i = (i + 1) & mask;
    return i;
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// A hash of a byte string, eight bytes at a time.
[[nodiscard]] inline std::uint64_t hash_text(std::string_view text) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, text.data() + i, text.size() - i);
  h = (h ^ tail) * 0x94D049BB133111EBULL;
  return h ^ (h >> 29);
}

// Texts to their positions in a sequence that the caller keeps (the entries
// of a map, a vocabulary). The index holds positions only: text_of(p), the
// text at position p, is asked wherever a text is compared or rehashed.
class TextPositions {
 public:
  // No position: what find() gives for an unknown text. Positions are below it.
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  template <class TextOf>
  void reserve(std::size_t texts, TextOf&& text_of) {
    table_.reserve(texts, [&](Slot slot) { return hash_text(text_of(slot - 1)); });
  }

  template <class TextOf>
  [[nodiscard]] std::uint32_t find(std::string_view text, TextOf&& text_of) const noexcept {
    const Slot* slot = table_.find(hash_text(text), [&](Slot held) { return text_of(held - 1) == text; });
    return slot == nullptr ? kNone : *slot - 1;
  }

  // The position of `text`; a text not held yet is given `position` (which
  // text_of need not know yet).
  template <class TextOf>
  std::uint32_t insert(std::string_view text, std::uint32_t position, TextOf&& text_of) {
    const Slot slot =
        table_.insert(hash_text(text), [&](Slot held) { return text_of(held - 1) == text; }, position + 1,
                      [&](Slot held) { return hash_text(text_of(held - 1)); })
            .first;
    return slot - 1;
  }

 private:
  // 1 + the position; 0 for an empty slot.
  using Slot = std::uint32_t;
  struct Traits {
    using Slot = std::uint32_t;
    static constexpr Slot kEmpty = 0;
    static bool is_empty(Slot slot) noexcept { return slot == 0; }
  };

  OpenTable<Traits> table_;
};

}  // namespace talvik
