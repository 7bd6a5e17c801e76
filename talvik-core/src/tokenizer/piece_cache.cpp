/*
 * Keeps, per thread, the ids already worked out for short text pieces, for up to two merge models.
 * Each PieceCache has two Generations. find looks in the current one, then in the previous one,
 * and copies a hit from the previous one into the current one. insert fills the current one until
 * it refuses; the two then swap, and the new current one is cleared, dropping whatever only the
 * old previous one held. A Generation is a linear-probing slot array whose slots point at entries,
 * and the entries' bytes and ids sit in two arenas reserved up front to their caps. thread_caches
 * keeps a thread's models in most-recently-used order, and piece_cache_for gives the least recent
 * place to a new model.
 */
#include "tokenizer/piece_cache.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace talvik {

// ---- one generation ----------------------------------------------------------------

std::span<const std::uint32_t> PieceCache::Generation::find(std::string_view piece,
                                                            std::uint64_t hash) const noexcept {
  // A generation that never took an insert has no slot array, so it holds nothing.
  if (slots_.empty()) return {};
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  // Probing starts at the hash's low bits and steps by one; kSlots is a power of two, so the mask
  // wraps. At most kMaxEntries of the 2*kMaxEntries slots are ever used, so an unused slot always
  // ends the loop.
  for (std::size_t s = hash & (kSlots - 1);; s = (s + 1) & (kSlots - 1)) {
    const Slot slot = slots_[s];
    if (!used(slot)) return {};
    // A differing tag (the hash's high half) rules a slot out without reading its entry; a
    // matching tag still needs the length and byte comparison below.
    if (slot.tag != tag) continue;
    const Entry& e = entries_[slot.entry];
    if (e.length == piece.size() && std::memcmp(bytes_.data() + e.bytes, piece.data(), piece.size()) == 0) {
      return {ids_.data() + e.ids, e.count};
    }
  }
}

std::span<const std::uint32_t> PieceCache::Generation::insert(std::string_view piece, std::uint64_t hash,
                                                              std::span<const std::uint32_t> ids) {
  // The first insert allocates the slots and reserves each arena to its cap, which the check below
  // never lets a generation pass, so ids_ never reallocates and spans returned earlier stay put
  // until the generation is cleared.
  if (slots_.empty()) {
    slots_.resize(kSlots);
    entries_.reserve(kMaxEntries);
    bytes_.reserve(kMaxBytes);
    ids_.reserve(kMaxIds);
  }
  // Full by any one of the three caps: nothing is held and the empty span tells PieceCache::insert
  // to turn the generations over.
  if (entries_.size() == kMaxEntries || bytes_.size() + piece.size() > kMaxBytes ||
      ids_.size() + ids.size() > kMaxIds) {
    return {};
  }
  std::size_t s = hash & (kSlots - 1);
  while (used(slots_[s])) s = (s + 1) & (kSlots - 1);
  // The slot gets the hash's high half as its tag, the new entry's index (below kMaxEntries, so it
  // fits 16 bits) and the current stamp, which marks it used.
  slots_[s] = {static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint16_t>(entries_.size()), stamp_};
  entries_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(ids_.size()),
                      static_cast<std::uint8_t>(piece.size()), static_cast<std::uint8_t>(ids.size())});
  bytes_.append(piece);
  const std::size_t at = ids_.size();
  ids_.insert(ids_.end(), ids.begin(), ids.end());
  return {ids_.data() + at, ids.size()};
}

void PieceCache::Generation::clear() noexcept {
  // Taking a new stamp makes every slot written under the old one read as unused; the arenas keep
  // their capacity.
  if (++stamp_ == 0) {
    // Once in 65535 clears the old stamps are wiped for real.
    std::fill(slots_.begin(), slots_.end(), Slot{});
    // Slot{} has stamp 0, so restarting at 1 keeps the zeroed slots unused.
    stamp_ = 1;
  }
  entries_.clear();
  bytes_.clear();
  ids_.clear();
}

// Counts reserved capacity rather than contents, so this is the memory actually held.
std::size_t PieceCache::Generation::footprint() const noexcept {
  return slots_.capacity() * sizeof(Slot) + entries_.capacity() * sizeof(Entry) + bytes_.capacity() +
         ids_.capacity() * sizeof(std::uint32_t);
}

std::size_t PieceCache::Generation::footprint_bound() noexcept {
  return kSlots * sizeof(Slot) + kMaxEntries * sizeof(Entry) + kMaxBytes + kMaxIds * sizeof(std::uint32_t);
}

// ---- the two generations -------------------------------------------------------------

std::span<const std::uint32_t> PieceCache::find(std::string_view piece, std::uint64_t hash) {
  ++lookups_;
  if (const std::span<const std::uint32_t> ids = current_.find(piece, hash); !ids.empty()) {
    ++hits_;
    return ids;
  }
  const std::span<const std::uint32_t> earlier = previous_.find(piece, hash);
  if (earlier.empty()) return {};
  // A hit in the previous generation counts as a hit too.
  ++hits_;
  // Still in use: it moves on with the current generation. The copy, since
  // the move may clear the generation that holds it.
  std::array<std::uint32_t, kMaxPiece> ids;
  std::copy(earlier.begin(), earlier.end(), ids.begin());
  // This insert may turn the generations over; the span returned then points into the fresh
  // current one.
  return insert(piece, hash, std::span<const std::uint32_t>(ids.data(), earlier.size()));
}

std::span<const std::uint32_t> PieceCache::insert(std::string_view piece, std::uint64_t hash,
                                                  std::span<const std::uint32_t> ids) {
  // When the current generation refuses, it becomes the previous one and the old previous one is
  // cleared and reused as the current one, so the retry lands in an empty generation; a piece of
  // at most kMaxPiece bytes and ids fits well within its caps.
  if (const std::span<const std::uint32_t> held = current_.insert(piece, hash, ids); !held.empty()) return held;
  std::swap(current_, previous_);
  current_.clear();
  return current_.insert(piece, hash, ids);
}

void PieceCache::clear() noexcept {
  current_.clear();
  previous_.clear();
  lookups_ = hits_ = 0;
}

PieceCache::Stats PieceCache::stats() const noexcept {
  // Entries of both generations are counted, so a piece copied forward by find counts twice.
  return {lookups_, hits_, current_.size() + previous_.size(), current_.footprint() + previous_.footprint()};
}

std::size_t PieceCache::footprint_bound() noexcept { return 2 * Generation::footprint_bound(); }

namespace {

// The caches of one thread, the most recently used first.
struct ThreadCaches {
  static constexpr std::size_t kModels = 2;
  std::array<ModelIdentity, kModels> models{};
  std::array<PieceCache, kModels> caches{};
  bool enabled = true;

  // A hit past the front swaps that model and its cache to the front, keeping the most recently
  // used first; nullptr when the model has no place.
  PieceCache* find(const ModelIdentity& model) noexcept {
    if (models[0] == model) return &caches[0];
    for (std::size_t k = 1; k < kModels; ++k) {
      if (models[k] == model) {
        std::swap(models[0], models[k]);
        std::swap(caches[0], caches[k]);
        return &caches[0];
      }
    }
    return nullptr;
  }
};

[[gnu::noinline]] ThreadCaches& thread_caches() noexcept {
  thread_local ThreadCaches caches;
  return caches;
}

}  // namespace

PieceCache* piece_cache_for(const ModelIdentity& model) noexcept {
  ThreadCaches& t = thread_caches();
  if (!t.enabled) return nullptr;
  if (PieceCache* cache = t.find(model)) return cache;
  // The least recently used gives its place and its memory to this model.
  for (std::size_t k = ThreadCaches::kModels - 1; k > 0; --k) {
    std::swap(t.models[k], t.models[k - 1]);
    std::swap(t.caches[k], t.caches[k - 1]);
  }
  t.models[0] = model;
  t.caches[0].clear();
  return &t.caches[0];
}

void set_piece_cache_enabled(bool enabled) noexcept {
  ThreadCaches& t = thread_caches();
  t.enabled = enabled;
  // Every identity is reset and each cache is replaced by an empty one.
  t.models = {};
  t.caches = {};
}

PieceCache::Stats piece_cache_stats(const ModelIdentity& model) noexcept {
  // find also moves the model's cache to the front.
  PieceCache* cache = thread_caches().find(model);
  return cache == nullptr ? PieceCache::Stats{} : cache->stats();
}

}  // namespace talvik
