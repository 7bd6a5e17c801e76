#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "talvik/runtime/open_table.hpp"
#include "talvik/tokenizer/tokenizer.hpp"
#include "tokenizer/piece_cache.hpp"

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

// The pieces that merge into one symbol, with that symbol's id: the words a
// model learned whole, which are many of the pieces of prose under a large
// model. Such a piece needs no merge at all; a lookup by the hash the piece
// cache takes anyway gives its id. The slot holds the id and where the bytes
// are, so a hit reads one slot and the bytes it compares.
class WholePieces {
 public:
  // `piece` (2 bytes or more) is the bytes of `symbol`, which it may or may not merge into.
  void propose(std::string_view piece, std::uint32_t symbol);
  // Keeps the proposed pieces for which `merges_into(piece, symbol)` holds, each with the id
  // `id_of_symbol[symbol]`, and forgets the others.
  template <class MergesInto>
  void settle(MergesInto merges_into, const std::vector<std::uint32_t>& id_of_symbol);
  // The id of `piece` when it merges into one token, else nullptr. `hash` is hash_text(piece).
  [[nodiscard]] const std::uint32_t* find(std::string_view piece, std::uint64_t hash) const noexcept {
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const Slot* slot = table_.find(hash, [&](const Slot& held) {
      return held.tag == tag && held.length == piece.size() &&
             std::memcmp(bytes_.data() + held.offset, piece.data(), piece.size()) == 0;
    });
    return slot == nullptr ? nullptr : &slot->id;
  }

 private:
  struct Slot {
    std::uint32_t tag;     // the hash's high half
    std::uint32_t id;
    std::uint32_t offset;  // of the bytes in bytes_
    std::uint32_t length;  // 0: empty
  };
  struct Traits {
    using Slot = WholePieces::Slot;
    static constexpr Slot kEmpty = {0, 0, 0, 0};
    static bool is_empty(const Slot& slot) noexcept { return slot.length == 0; }
  };
  struct Proposal {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t symbol;
  };

  OpenTable<Traits> table_;
  std::vector<Proposal> proposals_;
  std::string bytes_;
};

// Built once with its tokenizer and then only read (whole_ is settled once,
// on first use, under a once-flag).
class MergeModel {
 public:
  // Pieces up to this many bytes merge on the stack (merge.cpp, merge_short).
  static constexpr std::size_t kShortPiece = 64;

  // `position_of` finds a text's position in `vocab`.
  MergeModel(const std::vector<TalvikTokenizer::VocabEntry>& vocab, const std::vector<MergeRule>& merges,
             const TextPositions& position_of);

  // Merges the single bytes of `bytes` and appends the ids of the symbols that remain.
  void merge_into(std::string_view bytes, std::vector<std::uint32_t>& ids) const;

  [[nodiscard]] const ModelIdentity& identity() const noexcept { return identity_; }

 private:
  void find_joins(const std::vector<MergeRule>& merges);
  // A piece between two cuts, through the thread's cache when there is one.
  void merge_cut(std::string_view piece, std::vector<std::uint32_t>& ids, PieceCache* cache) const;
  void merge_piece(std::string_view bytes, std::vector<std::uint32_t>& ids) const;
  // Merges symbols[0, count) (count <= kShortPiece) in place as the
  // rescanning definition does; returns how many symbols remain.
  std::size_t merge_short_symbols(std::uint32_t* symbols, std::size_t count) const noexcept;
  void find_characters_first(const std::vector<MergeRule>& merges);
  // The symbols that the characters of `bytes` (at most kShortPiece) merge
  // into on their own, written to `out`; their count, or 0 when `bytes` is
  // not well-formed UTF-8.
  [[nodiscard]] std::size_t character_symbols(std::string_view bytes, std::uint32_t* out) const noexcept;
  // The symbols that `bytes` (at most kShortPiece) merges into, written to
  // `out`; their count.
  std::size_t merge_short_piece(std::string_view bytes, std::uint32_t* out) const noexcept;
  // whole_, settled by the first call: merging every proposed piece once
  // costs about a fifth of loading a large model, which a tokenizer that
  // never encodes should not pay.
  [[nodiscard]] const WholePieces& whole_pieces() const;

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
  // When every rule either joins bytes inside one character or joins whole
  // characters, and every rule of the first kind ranks before every rule of
  // the second, the rescanning loop merges the bytes of each character on
  // their own first (nothing else can touch them), and only then merges
  // between characters. A piece may then start from the symbols its
  // characters become, merging less than half as often. Those symbols, for
  // U+0000..U+07FF: one, or two with kNoSymbol as the second.
  static constexpr std::uint32_t kNoSymbol = 0xFFFFFFFF;
  bool characters_first_ = false;
  std::vector<std::array<std::uint32_t, 2>> low_characters_;
  PairTable pairs_;
  // Proposed where the text is cut into pieces (joins_ not empty).
  mutable WholePieces whole_;
  mutable std::once_flag whole_settled_;
  ModelIdentity identity_;
};

}  // namespace talvik
