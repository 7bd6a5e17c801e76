#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvik/tokenizer/tokenizer.hpp"

// The ids of pieces already merged, per thread. Where a model lets the text
// be cut into pieces that merge on their own (tokenizer/model.hpp), a
// piece's ids depend on its bytes alone, and prose repeats its words: each
// distinct piece is merged once and its ids are copied after that. The cache
// changes no result; it only skips work.
namespace talvik {

// Identifies a merge model for as long as the process lives: the address of
// the counter that numbered it (one per copy of the core in the process) and
// its number. A model's memory may be reused by the next one; its identity
// never is.
struct ModelIdentity {
  const void* origin = nullptr;
  std::uint64_t serial = 0;

  friend bool operator==(const ModelIdentity&, const ModelIdentity&) = default;
};

// One model's pieces on one thread, in two generations: pieces go into the
// current one, and when it is full it becomes the previous one and a fresh
// current one starts; a piece found in the previous generation is copied
// into the current one. So the pieces in use survive a turnover, and the
// rest go with the generation before. Each generation is an open-addressing
// table over entries whose bytes and ids sit back to back in two arenas,
// holding at most kMaxEntries pieces, kMaxBytes bytes of them and kMaxIds
// ids, so the cache never occupies more than footprint_bound() bytes,
// whatever the text.
class PieceCache {
 public:
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 14;
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 18;
  static constexpr std::size_t kMaxIds = std::size_t{1} << 16;
  // Longer pieces are merged every time: they rarely repeat, and the bound
  // would let few of them in.
  static constexpr std::size_t kMaxPiece = 64;

  using Stats = PieceCacheStats;

  // The ids of `piece`, or an empty span when it is not held. `hash` is
  // hash_text(piece). The span is valid until the next call.
  [[nodiscard]] std::span<const std::uint32_t> find(std::string_view piece, std::uint64_t hash);
  // Holds `ids` for `piece` (not held yet; at most kMaxPiece bytes and ids,
  // not pointing into the cache); returns the held copy.
  std::span<const std::uint32_t> insert(std::string_view piece, std::uint64_t hash,
                                        std::span<const std::uint32_t> ids);
  // Forgets every piece and the counters, keeping the memory.
  void clear() noexcept;

  [[nodiscard]] Stats stats() const noexcept;
  // What the cache can occupy at most.
  [[nodiscard]] static std::size_t footprint_bound() noexcept;

 private:
  class Generation {
   public:
    [[nodiscard]] std::span<const std::uint32_t> find(std::string_view piece, std::uint64_t hash) const noexcept;
    // The held copy, or an empty span, holding nothing, when the generation is full.
    std::span<const std::uint32_t> insert(std::string_view piece, std::uint64_t hash,
                                          std::span<const std::uint32_t> ids);
    void clear() noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] std::size_t footprint() const noexcept;
    [[nodiscard]] static std::size_t footprint_bound() noexcept;

   private:
    struct Entry {
      std::uint32_t bytes;  // offset into bytes_
      std::uint32_t ids;    // offset into ids_
      std::uint8_t length;  // of the piece
      std::uint8_t count;   // of its ids
    };
    // A slot holds an entry when its stamp is the table's: clearing the
    // table takes a new stamp, not a pass over the slots. Beside the entry,
    // the hash's high half settles nearly every mismatch without reading it.
    struct Slot {
      std::uint32_t tag = 0;
      std::uint16_t entry = 0;
      std::uint16_t stamp = 0;
    };
    static constexpr std::size_t kSlots = 2 * kMaxEntries;
    static_assert(kMaxEntries <= 0x10000);

    [[nodiscard]] bool used(const Slot& slot) const noexcept { return slot.stamp == stamp_; }

    std::vector<Slot> slots_;
    std::uint16_t stamp_ = 1;
    std::vector<Entry> entries_;
    std::string bytes_;
    std::vector<std::uint32_t> ids_;
  };

  Generation current_;
  Generation previous_;
  std::uint64_t lookups_ = 0;
  std::uint64_t hits_ = 0;
};

// The calling thread's cache for a model. A thread keeps the caches of its
// two most recently used models; a third one takes the place of the older.
// `enabled` false gives nullptr: the thread then merges every piece (see
// set_piece_cache_enabled).
[[nodiscard]] PieceCache* piece_cache_for(const ModelIdentity& model) noexcept;

// Turns the calling thread's caching on or off (on by default), dropping its
// caches; for tests that compare cached and uncached results.
void set_piece_cache_enabled(bool enabled) noexcept;

// The calling thread's counters for a model (zero when it has no cache for it).
[[nodiscard]] PieceCache::Stats piece_cache_stats(const ModelIdentity& model) noexcept;

}  // namespace talvik
