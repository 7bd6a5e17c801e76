#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "talvik/runtime/open_table.hpp"
#include "talvik/tokenizer/tokenizer.hpp"

// The tokenizer's merge model: the byte strings of the rules interned as
// symbols, the pair table over them, each symbol's id, and where a text can
// be cut into pieces that merge on their own.
namespace talvik {

// (left symbol, right symbol) -> (rank of the first rule with that pair, result
// of the last one), over interned symbol numbers. Once built, rank_orders()
// replaces each rank by its position among the distinct ranks (kNoOrder for a
// rank that never applies), which compares alike and numbers the merge
// queue's buckets densely. Each slot holds its pair and entry side by side,
// so a lookup is one multiply and, nearly always, one cache line.
class PairTable {
 public:
  static constexpr std::uint32_t kNoOrder = 0xFFFFFFFF;

  struct Entry {
    std::uint32_t order;  // the rank until rank_orders()
    std::uint32_t result;
  };

  void reserve(std::size_t pairs);
  // Inserts (rank, result) for a new pair; for a known pair only the result changes.
  void add(std::uint32_t left, std::uint32_t right, std::uint32_t rank, std::uint32_t result);
  // Ranks to dense orders; entries of rank `never` get kNoOrder. Returns the number of orders.
  std::uint32_t rank_orders(std::uint32_t never);
  [[nodiscard]] std::uint32_t order_count() const noexcept { return order_count_; }
  [[nodiscard]] const Entry* find(std::uint32_t left, std::uint32_t right) const noexcept {
    const std::uint64_t key = pair_key(left, right);
    const Slot* slot = table_.find(hash(key), [key](const Slot& held) { return held.key == key; });
    return slot == nullptr ? nullptr : &slot->entry;
  }

 private:
  struct Slot {
    std::uint64_t key;  // pair_key(left, right)
    Entry entry;
  };
  struct Traits {
    using Slot = PairTable::Slot;
    static constexpr Slot kEmpty = {~std::uint64_t{0}, {0, 0}};
    static bool is_empty(const Slot& slot) noexcept { return slot.key == kEmpty.key; }
  };

  [[nodiscard]] static constexpr std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) noexcept {
    return (std::uint64_t{left} << 32) | right;
  }
  [[nodiscard]] static constexpr std::uint64_t hash(std::uint64_t key) noexcept {
    return (key * 0x9E3779B97F4A7C15ULL) >> 32;
  }

  OpenTable<Traits> table_;
  std::uint32_t order_count_ = 0;
};

// Built once with its tokenizer and then only read.
class MergeModel {
 public:
  // `position_of` finds a text's position in `vocab`.
  MergeModel(const std::vector<TalvikTokenizer::VocabEntry>& vocab, const std::vector<MergeRule>& merges,
             const TextPositions& position_of);

  // Merges the single bytes of `bytes` and appends the ids of the symbols that remain.
  void merge_into(std::string_view bytes, std::vector<std::uint32_t>& ids) const;

 private:
  void find_joins(const std::vector<MergeRule>& merges);
  void merge_piece(std::string_view bytes, std::vector<std::uint32_t>& ids) const;
  [[nodiscard]] bool joins(char left, char right) const noexcept {
    const std::size_t bit = (std::size_t{static_cast<unsigned char>(left)} << 8) | static_cast<unsigned char>(right);
    return (joins_[bit >> 6] >> (bit & 63)) & 1;
  }

  // Symbols 0..255 are the single bytes; the others are the distinct results
  // of the rules. token_of_symbol_ holds each symbol's id (kUnkId when the
  // vocabulary has no entry with exactly its bytes).
  std::vector<std::uint32_t> token_of_symbol_;
  // When every rule's result is the concatenation of its pair, every symbol
  // is the run of text bytes it covers, so two adjacent bytes can end up in
  // one symbol only if some result holds them side by side. Bit (a << 8 | b)
  // is set when one does; between two bytes whose bit is clear no merge can
  // ever happen, and the text merges as independent pieces. Empty when some
  // result is not the concatenation of its pair.
  std::vector<std::uint64_t> joins_;
  PairTable pairs_;
};

}  // namespace talvik
