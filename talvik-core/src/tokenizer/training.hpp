#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "talvik/codec/morpheme_map.hpp"
#include "talvik/runtime/error.hpp"
#include "talvik/runtime/parallel.hpp"
#include "talvik/tokenizer/trainer.hpp"
#include "text/bytes.hpp"

// What the trainer's two halves share: counting the pieces of the corpus
// (trainer.cpp) and learning the merges from them (learner.cpp).
namespace talvik::training {

// The hook runs at most this often: often enough for a progress bar and for
// Ctrl-C to stop the trainer well within 100 ms, rarely enough to cost nothing.
inline constexpr auto kHookInterval = std::chrono::milliseconds(15);

// The learner works with one thread per part of the pieces, at most this
// many: each merge is two phases in lockstep, which more threads would only
// make wait longer for each other.
inline constexpr std::size_t kMaxParts = 16;

[[nodiscard]] inline CoreError stopped() { return CoreError::tokenizer(std::string(kTrainingStopped)); }

// Calls the hook, at most every kHookInterval unless forced. Used on the
// calling thread only.
class Pacer {
 public:
  explicit Pacer(TrainingHook hook) noexcept : hook_(hook) {}

  [[nodiscard]] bool due() const noexcept { return Clock::now() - last_ >= kHookInterval; }

  // False when the hook asks to stop.
  [[nodiscard]] bool report(const TrainingProgress& progress, bool force = false) {
    if (!hook_ || (!force && !due())) return true;
    last_ = Clock::now();
    return hook_(progress);
  }

 private:
  using Clock = std::chrono::steady_clock;
  TrainingHook hook_;
  Clock::time_point last_{};
};

// Piece bytes -> count. The pieces live in one arena; open addressing over
// entry numbers, with each entry's hash kept for growing and for absorbing
// another table without hashing again.
class PieceTable {
 public:
  struct Entry {
    std::uint64_t hash;
    std::uint64_t count;
    std::uint64_t offset;
    std::uint32_t length;
  };

  void add(std::string_view piece, std::uint64_t count, std::uint64_t hash) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t at = slots_[slot];
      if (at == 0) {
        slots_[slot] = static_cast<std::uint32_t>(entries_.size() + 1);
        entries_.push_back({hash, count, bytes_.size(), static_cast<std::uint32_t>(piece.size())});
        bytes_.append(piece);
        return;
      }
      Entry& e = entries_[at - 1];
      if (e.hash == hash && this->piece(e) == piece) {
        e.count += count;
        return;
      }
    }
  }

  // Adds every piece of `other` and empties it.
  void absorb(PieceTable& other) {
    if (entries_.empty()) {
      std::swap(*this, other);
      return;
    }
    for (const Entry& e : other.entries_) add(other.piece(e), e.count, e.hash);
    other = PieceTable{};
  }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  [[nodiscard]] std::string_view piece(const Entry& e) const noexcept { return {bytes_.data() + e.offset, e.length}; }

 private:
  void grow() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(64, slots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      std::size_t slot = entries_[k].hash & mask;
      while (slots[slot] != 0) slot = (slot + 1) & mask;
      slots[slot] = static_cast<std::uint32_t>(k + 1);
    }
    slots_ = std::move(slots);
  }

  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
};

// The pieces split into parts by hash, so that the learner's threads each own
// one part: the part of a piece with this hash, of `parts`. (The high half of
// the hash: tables index by the low one.)
[[nodiscard]] constexpr std::size_t part_of(std::uint64_t hash, std::size_t parts) noexcept {
  return static_cast<std::size_t>(((hash >> 32) * parts) >> 32);
}

// Counted pieces: a table per part for each counting worker, [worker][part].
using PartedPieces = std::vector<std::vector<PieceTable>>;

// The number of parts (and learning threads) for a request.
[[nodiscard]] inline std::size_t parts_for(const parallel::ThreadRequest& threads) noexcept {
  return std::clamp<std::size_t>(parallel::requested_workers(threads), 1, kMaxParts);
}

// Learns from counted pieces, split into `parts` parts, with up to `parts`
// threads of the pool that `threads` chooses (the calling thread alone when
// it is null). `counted` is emptied as learning goes. The errors of
// train_bpe() but reading's.
[[nodiscard]] Result<TrainedModel> learn(PartedPieces& counted, std::size_t parts, const MorphemeMap& morpheme_map,
                                         const TrainerSettings& settings, const parallel::ThreadRequest* threads,
                                         Pacer& pacer);

}  // namespace talvik::training
