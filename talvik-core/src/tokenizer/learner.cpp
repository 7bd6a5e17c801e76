// Learning the merges from counted pieces, on a team of threads that all
// stay busy through the many short merges, with results that do not depend
// on how many there are.
//
// The distinct pieces are split into parts by hash, and the pairs into owners
// by hash, one of each per thread. A part holds its pieces as linked symbols
// and, for each pair, where it occurs in them; an owner holds the counts of
// its pairs and a heap of them. A merge runs in two phases: every part merges
// the pair where it occurs in its pieces and sends each owner the changes to
// its pairs' counts; then every owner adds up what it was sent and offers its
// best pair. Between them one thread picks the best offer and records the
// rule. Counts are sums and the best pair is a total order (count, merged
// bytes, left length), so neither the number of parts nor the order in which
// changes arrive can change a result: one thread computes exactly what
// sixteen do.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "runtime/phases.hpp"
#include "talvik/runtime/open_table.hpp"
#include "talvik/text/utf8.hpp"
#include "tokenizer/training.hpp"

namespace talvik::training {
namespace {

constexpr std::uint32_t kNil = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoToken = std::numeric_limits<std::uint32_t>::max();
constexpr std::array<std::string_view, 4> kSpecialTexts = {"<pad>", "<unk>", "<s>", "</s>"};
// Loops over scattered memory fetch this many items ahead.
constexpr std::size_t kAhead = 8;
// The hook learns how far building the pieces got after this many of a part's pieces.
constexpr std::size_t kBuildReportEvery = 4096;
// A merge of a pair seen fewer times than this is made by one thread alone
// (see next_merge()): most merges of a large vocabulary.
constexpr std::uint64_t kTeamMergeCount = 64;

// ---- pairs as keys ---------------------------------------------------------------

constexpr std::uint64_t kNoKey = std::numeric_limits<std::uint64_t>::max();  // no symbol is kNil

[[nodiscard]] constexpr std::uint64_t key_of(std::uint32_t left, std::uint32_t right) noexcept {
  return (std::uint64_t{left} << 32) | right;
}
[[nodiscard]] constexpr std::uint32_t left_of(std::uint64_t key) noexcept { return static_cast<std::uint32_t>(key >> 32); }
[[nodiscard]] constexpr std::uint32_t right_of(std::uint64_t key) noexcept { return static_cast<std::uint32_t>(key); }
[[nodiscard]] constexpr std::uint64_t spread(std::uint64_t key) noexcept {
  key *= 0x9E3779B97F4A7C15ULL;
  return key ^ (key >> 29);
}

// The owner of a pair, of `owners` (the high half: tables index by the low one).
[[nodiscard]] constexpr std::size_t owner_of(std::uint64_t key, std::size_t owners) noexcept {
  return static_cast<std::size_t>(((spread(key) >> 32) * owners) >> 32);
}

// Open addressing over slots that start with a `key` (kNoKey: empty). Slots
// move only when the table grows, which reserve() rules out for a while.
template <class Slot>
class KeyTable {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  [[nodiscard]] std::size_t find(std::uint64_t key) const noexcept {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = spread(key) & mask;; at = (at + 1) & mask) {
      if (slots_[at].key == key) return at;
      if (slots_[at].key == kNoKey) return kNone;
    }
  }

  // The slot of `key`, a fresh one (all but the key value-initialized) when
  // new; `added` says which.
  std::size_t insert(std::uint64_t key, bool& added) {
    reserve(1);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = spread(key) & mask;
    for (; slots_[at].key != kNoKey; at = (at + 1) & mask) {
      if (slots_[at].key == key) {
        added = false;
        return at;
      }
    }
    slots_[at] = Slot{};
    slots_[at].key = key;
    ++used_;
    added = true;
    return at;
  }

  std::size_t insert(std::uint64_t key) {
    bool added = false;
    return insert(key, added);
  }

  // Room for `more` new keys without moving a slot.
  void reserve(std::size_t more) {
    std::size_t capacity = std::max<std::size_t>(slots_.size(), 16);
    while ((used_ + more) * 2 > capacity) capacity *= 2;
    if (capacity != slots_.size()) rehash(capacity);
  }

  // Brings the home slot of `key` into the cache ahead of its use.
  void prefetch(std::uint64_t key) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[spread(key) & (slots_.size() - 1)]);
  }

  [[nodiscard]] Slot& at(std::size_t slot) noexcept { return slots_[slot]; }
  [[nodiscard]] const Slot& at(std::size_t slot) const noexcept { return slots_[slot]; }
  [[nodiscard]] std::vector<Slot>& slots() noexcept { return slots_; }

 private:
  void rehash(std::size_t capacity) {
    std::vector<Slot> slots(capacity);
    const std::size_t mask = capacity - 1;
    for (const Slot& s : slots_) {
      if (s.key == kNoKey) continue;
      std::size_t at = spread(s.key) & mask;
      while (slots[at].key != kNoKey) at = (at + 1) & mask;
      slots[at] = s;
    }
    slots_ = std::move(slots);
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// ---- positions -------------------------------------------------------------------

// Growable lists of positions in one pool of 32-bit words. A list is a chain
// of chunks, each [link, entries...], of 4, 8, 16, 32 and then 64 words, so a
// pair seen once costs four words and a frequent one few links.
class PositionPool {
 public:
  static constexpr std::size_t kClasses = 5;

  struct List {
    std::uint32_t head = kNil;
    std::uint32_t tail = kNil;
    std::uint32_t fill = 0;  // entries in the tail chunk
    std::uint8_t tail_class = 0;
  };

  [[nodiscard]] static constexpr std::uint32_t capacity(std::size_t cls) noexcept {
    return (std::uint32_t{4} << cls) - 1;
  }

  void append(List& list, std::uint32_t value) {
    if (list.tail == kNil) {
      list.head = list.tail = allocate(0);
      list.fill = 0;
      list.tail_class = 0;
    } else if (list.fill == capacity(list.tail_class)) {
      const auto cls = static_cast<std::uint8_t>(std::min<std::size_t>(list.tail_class + 1, kClasses - 1));
      const std::uint32_t chunk = allocate(cls);
      words_[list.tail] = chunk;
      list.tail = chunk;
      list.tail_class = cls;
      list.fill = 0;
    }
    words_[list.tail + 1 + list.fill++] = value;
  }

  // Calls f on every entry, then gives the chunks back; the list is empty after.
  template <class F>
  void drain(List& list, F&& f) {
    std::size_t cls = 0;
    for (std::uint32_t chunk = list.head; chunk != kNil;) {
      const std::uint32_t n = chunk == list.tail ? list.fill : capacity(cls);
      for (std::uint32_t k = 0; k < n; ++k) f(words_[chunk + 1 + k]);
      const std::uint32_t next = words_[chunk];
      words_[chunk] = free_[cls];
      free_[cls] = chunk;
      chunk = next;
      cls = std::min(cls + 1, kClasses - 1);
    }
    list = List{};
  }

 private:
  std::uint32_t allocate(std::size_t cls) {
    std::uint32_t chunk = free_[cls];
    if (chunk != kNil) {
      free_[cls] = words_[chunk];
    } else {
      if (words_.size() + capacity(cls) + 1 >= kNil) throw std::length_error("position pool");
      chunk = static_cast<std::uint32_t>(words_.size());
      words_.resize(words_.size() + capacity(cls) + 1);
    }
    words_[chunk] = kNil;
    return chunk;
  }

  std::vector<std::uint32_t> words_;
  std::array<std::uint32_t, kClasses> free_ = {kNil, kNil, kNil, kNil, kNil};
};

// ---- symbols and rules -------------------------------------------------------------

// Every symbol that occurs in a piece or in a rule: its bytes and what the
// learning rules need to know of it.
struct Symbol {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t chars = 0;  // code points, when complete
  std::uint32_t token = kNoToken;
  bool complete = false;  // well-formed UTF-8: whole characters only
  bool has_code = false;  // holds a morpheme code
  bool is_part = false;   // the left or right part of some rule
};

class SymbolTable {
 public:
  [[nodiscard]] std::string_view bytes(std::uint32_t s) const noexcept {
    return {arena_.data() + symbols_[s].offset, symbols_[s].length};
  }
  [[nodiscard]] Symbol& operator[](std::uint32_t s) noexcept { return symbols_[s]; }
  [[nodiscard]] const Symbol& operator[](std::uint32_t s) const noexcept { return symbols_[s]; }
  [[nodiscard]] std::size_t size() const noexcept { return symbols_.size(); }

  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view bytes) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash_text(bytes) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t at = slots_[slot];
      if (at == 0) return std::nullopt;
      if (this->bytes(at - 1) == bytes) return at - 1;
    }
  }

  std::uint32_t intern(std::string_view bytes) {
    if (const auto known = find(bytes)) return *known;
    if ((symbols_.size() + 1) * 2 > slots_.size()) grow();
    Symbol symbol;
    symbol.offset = arena_.size();
    symbol.length = static_cast<std::uint32_t>(bytes.size());
    symbol.complete = utf8::is_valid(bytes);
    symbol.chars = symbol.complete ? static_cast<std::uint32_t>(utf8::count_code_points(bytes)) : 0;
    arena_.append(bytes);
    const auto id = static_cast<std::uint32_t>(symbols_.size());
    symbols_.push_back(symbol);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash_text(bytes) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = id + 1;
    return id;
  }

 private:
  void grow() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(1024, slots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t s = 0; s < symbols_.size(); ++s) {
      std::size_t slot = hash_text(bytes(static_cast<std::uint32_t>(s))) & mask;
      while (slots[slot] != 0) slot = (slot + 1) & mask;
      slots[slot] = static_cast<std::uint32_t>(s + 1);
    }
    slots_ = std::move(slots);
  }

  std::string arena_;
  std::vector<Symbol> symbols_;
  std::vector<std::uint32_t> slots_;  // symbol + 1, by hash of its bytes
};

struct Rule {
  std::uint64_t key = kNoKey;
  std::uint32_t rank = 0;
  std::uint32_t result = 0;
};

// ---- parts and owners --------------------------------------------------------------

// One symbol of a piece; the nodes of a piece are consecutive, linked past
// the ones that merges removed. A node's index orders it within its piece.
struct Node {
  std::uint32_t symbol;
  std::uint32_t next;
  std::uint32_t prev;
  std::uint32_t piece;
};

// A change to a pair's count, added modulo 2^64 (a decrease is a negated
// amount), so changes add up in any order.
struct Delta {
  std::uint64_t key;
  std::uint64_t amount;
};

// Where a pair occurs in one part (and, while the part is built, how often).
struct LocalPair {
  std::uint64_t key = kNoKey;
  std::uint64_t count = 0;
  PositionPool::List positions;
};

// A pair's count at its owner.
struct PairCount {
  std::uint64_t key = kNoKey;
  std::uint64_t count = 0;
  std::uint32_t stamp = kNil;  // the merge that last changed the count
  bool allowed = false;
};

struct CharCount {
  std::uint64_t key = kNoKey;  // the code point
  std::uint64_t count = 0;
};

struct HeapEntry {
  std::uint64_t count;
  std::uint64_t prefix;  // the first 8 merged bytes, big-endian: most ties end here
  std::uint64_t key;
};

// A heap of four children an entry: half the levels of a binary heap, each
// level's children side by side in memory. `first(x, y)`: x comes out before y.
class PairHeap {
 public:
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const HeapEntry& top() const noexcept { return entries_.front(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  template <class First>
  void push(const HeapEntry& entry, First first) {
    std::size_t at = entries_.size();
    entries_.push_back(entry);
    while (at > 0) {
      const std::size_t parent = (at - 1) / 4;
      if (!first(entry, entries_[parent])) break;
      entries_[at] = entries_[parent];
      at = parent;
    }
    entries_[at] = entry;
  }

  template <class First>
  void pop(First first) {
    const HeapEntry last = entries_.back();
    entries_.pop_back();
    if (!entries_.empty()) sift_down(0, last, first);
  }

  // Entries added with add() become a heap.
  void add(const HeapEntry& entry) { entries_.push_back(entry); }
  template <class First>
  void heapify(First first) {
    for (std::size_t at = entries_.size() / 4 + 1; at-- > 0;) {
      if (at < entries_.size()) sift_down(at, entries_[at], first);
    }
  }

 private:
  template <class First>
  void sift_down(std::size_t at, const HeapEntry entry, First first) {
    const std::size_t n = entries_.size();
    for (;;) {
      const std::size_t child = at * 4 + 1;
      if (child >= n) break;
      std::size_t best = child;
      const std::size_t end = std::min(child + 4, n);
      for (std::size_t c = child + 1; c < end; ++c) {
        if (first(entries_[c], entries_[best])) best = c;
      }
      if (!first(entries_[best], entry)) break;
      entries_[at] = entries_[best];
      at = best;
    }
    entries_[at] = entry;
  }

  std::vector<HeapEntry> entries_;
};

// The weight of one merge's occurrences next to one neighbour symbol.
struct Neighbour {
  std::uint32_t stamp = kNil;
  std::size_t slot = 0;  // of the grown pair, in the part's pairs
  std::uint64_t weight = 0;
};

// Parts and owners are each worked on by one thread at a time, mostly the
// same one: apart in memory, so that two threads never write one cache line.
struct alignas(64) Part {
  PieceTable pieces;  // until the nodes are built
  std::array<std::uint64_t, 0x800> low_chars{};  // U+0080..U+07FF seen, by code point
  KeyTable<CharCount> high_chars;

  std::vector<Node> nodes;
  std::vector<std::uint64_t> weights;      // by piece
  std::vector<std::uint32_t> first_node;   // by piece
  std::vector<std::uint32_t> piece_stamp;  // the merge that last rescanned the piece
  KeyTable<LocalPair> pairs;
  PositionPool positions;
  std::vector<std::vector<Delta>> outbox;  // by owner

  // One merge's scratch.
  std::vector<std::uint32_t> at;
  std::vector<Neighbour> left, right;  // by symbol
  std::vector<std::uint32_t> left_seen, right_seen;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> grown_left, grown_right;  // neighbour symbol, node

  std::vector<std::uint64_t> token_counts;

  void send(std::uint64_t key, std::uint64_t amount) { outbox[owner_of(key, outbox.size())].push_back({key, amount}); }
};

// The heap holds only pairs seen min_frequency times; `rare` counts the
// allowed others that occur at all, which tell a learning that ran out of
// frequent pairs from one that ran out of pairs.
struct alignas(64) Owner {
  KeyTable<PairCount> pairs;
  PairHeap heap;
  std::vector<std::pair<std::size_t, std::uint64_t>> touched;  // slot, count before this merge
  std::optional<HeapEntry> offer;
  std::uint64_t rare = 0;
};

// ---- the learner ----------------------------------------------------------------------

class Learner {
 public:
  Learner(PartedPieces& counted, std::size_t parts, const MorphemeMap& morpheme_map, const TrainerSettings& settings,
          Pacer& pacer)
      : counted_(counted),
        morpheme_map_(morpheme_map),
        settings_(settings),
        pacer_(pacer),
        min_frequency_(std::max<std::uint64_t>(settings.min_frequency, 1)),
        parts_(parts),
        owners_(parts) {
    for (Part& part : parts_) part.outbox.resize(owners_.size());
  }

  Result<TrainedModel> run(const parallel::ThreadRequest* threads);

 private:
  enum class Stage : std::uint8_t { Start, Gather, Build, Seed, Merge, Apply, Count, Done };

  std::size_t step();
  void task(std::size_t k);

  // ---- steps
  std::size_t after_gather();
  std::size_t next_merge();
  Result<void> build_base(TrainedModel& model);
  void record();
  void add_rule(std::uint32_t left, std::uint32_t right, std::uint32_t result);
  void add_token(std::uint32_t symbol);
  [[nodiscard]] std::size_t vocab_size() const noexcept { return kSpecialTexts.size() + token_symbols_.size(); }
  void write_model();

  // ---- part tasks
  void gather(std::size_t q);
  void build(Part& part);
  void merge(Part& part);
  void merge_fast(Part& part);
  void merge_rescanning(Part& part);
  void count_tokens(Part& part);

  // ---- owner tasks
  void receive(std::size_t o, bool seeding);
  void choose(Owner& owner);

  [[nodiscard]] bool may_learn(std::uint32_t left, std::uint32_t right) const;
  [[nodiscard]] bool better(const HeapEntry& a, const HeapEntry& b) const noexcept;
  [[nodiscard]] HeapEntry entry(std::uint64_t key, std::uint64_t count) const noexcept;
  [[nodiscard]] std::uint32_t rule_result(std::uint32_t left, std::uint32_t right) const noexcept;
  [[nodiscard]] TrainingProgress progress() const;
  void set_progress(const TrainingProgress& progress);
  void add_done(std::uint64_t done);
  [[nodiscard]] bool report(bool force);

  PartedPieces& counted_;
  const MorphemeMap& morpheme_map_;
  const TrainerSettings& settings_;
  Pacer& pacer_;
  const std::uint64_t min_frequency_;
  std::vector<Part> parts_;
  std::vector<Owner> owners_;
  parallel::Phases* phases_ = nullptr;

  Stage stage_ = Stage::Start;
  Result<void> failure_;  // a step's error, which ends the run
  TrainedModel model_;
  SymbolTable symbols_;
  KeyTable<Rule> rules_;
  std::vector<std::uint32_t> token_symbols_;                // by id, from the first after the special texts
  std::vector<std::array<std::uint32_t, 3>> rule_symbols_;  // left, right, result, by rank

  // The merge being made.
  std::uint64_t merge_key_ = kNoKey;
  std::string merge_joined_;  // its result's bytes
  std::uint32_t merge_result_ = kNil;
  std::size_t symbol_count_ = 0;  // the symbols with the result
  bool merge_rescans_ = false;
  std::uint32_t merge_number_ = 0;

  // What the hook sees; written by any member, read by the calling thread.
  mutable std::mutex progress_mutex_;
  TrainingProgress progress_{TrainingPhase::Count, 0, 0};
  TrainingPhase reported_phase_ = TrainingPhase::Read;  // calling thread only
};

TrainingProgress Learner::progress() const {
  const std::lock_guard lock(progress_mutex_);
  return progress_;
}

void Learner::set_progress(const TrainingProgress& progress) {
  const std::lock_guard lock(progress_mutex_);
  progress_ = progress;
}

void Learner::add_done(std::uint64_t done) {
  const std::lock_guard lock(progress_mutex_);
  progress_.done += done;
}

// On the calling thread. The first report of each phase is forced, so the
// hook sees every phase in order however quickly the team went through it.
bool Learner::report(bool force) {
  const TrainingProgress now = progress();
  while (reported_phase_ < now.phase) {
    reported_phase_ = static_cast<TrainingPhase>(static_cast<int>(reported_phase_) + 1);
    TrainingProgress first = progress();
    first.phase = reported_phase_;
    if (!pacer_.report(first, true)) return false;
  }
  return pacer_.report(now, force);
}

Result<TrainedModel> Learner::run(const parallel::ThreadRequest* threads) {
  model_.morpheme_map = morpheme_map_;
  const auto step = [this] { return this->step(); };
  const auto task = [this](std::size_t k) { this->task(k); };
  const auto idle = [this] { return report(false); };
  parallel::Phases phases;
  phases_ = &phases;
  const parallel::Outcome outcome = phases.run(threads != nullptr ? *threads : parallel::ThreadRequest{},
                                               threads != nullptr ? parts_.size() : 1, step, task, idle);
  phases_ = nullptr;
  if (!failure_) return std::unexpected(std::move(failure_.error()));
  if (outcome == parallel::Outcome::Stopped || !report(true)) return std::unexpected(stopped());
  return std::move(model_);
}

// ---- the steps: one thread, while no task runs ------------------------------------------

std::size_t Learner::step() {
  switch (stage_) {
    case Stage::Start:
      if (!report(false)) {  // on the calling thread: the first step runs there
        failure_ = std::unexpected(stopped());
        return 0;
      }
      stage_ = Stage::Gather;
      return parts_.size();
    case Stage::Gather:
      return after_gather();
    case Stage::Build:
      set_progress({TrainingPhase::Merge, vocab_size(), settings_.vocab_size});
      stage_ = Stage::Seed;
      return owners_.size();
    case Stage::Seed:
    case Stage::Apply:
      return next_merge();
    case Stage::Merge:
      stage_ = Stage::Apply;
      return owners_.size();
    case Stage::Count:
      write_model();
      model_.token_counts.assign(model_.vocab.size(), 0);
      for (const Part& part : parts_) {
        for (std::size_t t = 0; t < part.token_counts.size(); ++t) model_.token_counts[t] += part.token_counts[t];
      }
      stage_ = Stage::Done;
      return 0;
    case Stage::Done:
      break;
  }
  return 0;
}

void Learner::task(std::size_t k) {
  switch (stage_) {
    case Stage::Gather:
      gather(k);
      break;
    case Stage::Build:
      build(parts_[k]);
      break;
    case Stage::Seed:
      receive(k, true);
      break;
    case Stage::Merge:
      if (k == parts_.size()) {
        record();
      } else {
        merge(parts_[k]);
      }
      break;
    case Stage::Apply:
      receive(k, false);
      break;
    case Stage::Count:
      count_tokens(parts_[k]);
      break;
    case Stage::Start:
    case Stage::Done:
      break;
  }
}

std::size_t Learner::after_gather() {
  counted_.clear();
  std::uint64_t pieces = 0;
  for (const Part& part : parts_) pieces += part.pieces.size();
  model_.distinct_pieces = pieces;
  if (pieces == 0) {
    failure_ = std::unexpected(CoreError::tokenizer("the corpus is empty: no line holds any text after normalization"));
    return 0;
  }
  if (auto base = build_base(model_); !base) {
    failure_ = std::unexpected(std::move(base.error()));
    return 0;
  }
  set_progress({TrainingPhase::Count, 0, pieces});
  stage_ = Stage::Build;
  return parts_.size();
}

// Picks the best of the owners' offers and records its rule; then the parts
// merge it. Or learning ends: the parts count the tokens.
//
// A merge of a rare pair touches few places, less work than handing it to
// the team and waiting for every member twice: this thread makes it, parts
// and owners in the same order as the team would, and picks the next one.
// The most frequent pairs come first, so these merges are the long tail.
std::size_t Learner::next_merge() {
  for (;;) {
    const HeapEntry* best = nullptr;
    for (const Owner& owner : owners_) {
      if (owner.offer && (best == nullptr || better(*owner.offer, *best))) best = &*owner.offer;
    }
    bool go_on = vocab_size() < settings_.vocab_size;
    if (go_on && best == nullptr) {
      // Only pairs seen fewer than min_frequency times are offered by nobody.
      const bool rare = std::any_of(owners_.begin(), owners_.end(), [](const Owner& owner) { return owner.rare != 0; });
      model_.stop = rare ? TrainingStop::BelowFrequency : TrainingStop::NoPairs;
      go_on = false;
    }
    if (!go_on) {
      if (vocab_size() >= settings_.vocab_size) model_.stop = TrainingStop::VocabularyFull;
      stage_ = Stage::Count;
      return parts_.size();
    }
    ++merge_number_;
    merge_key_ = best->key;
    const bool alone = parts_.size() == 1 || best->count < kTeamMergeCount;
    merge_joined_.assign(symbols_.bytes(left_of(merge_key_)));
    merge_joined_ += symbols_.bytes(right_of(merge_key_));
    const std::optional<std::uint32_t> known = symbols_.find(merge_joined_);
    // A result that an earlier rule has as a part may now take part in that
    // rule: the pieces that hold the pair are merged again from their symbols,
    // with every rule so far, this one included.
    merge_rescans_ = known.has_value() && symbols_[*known].is_part;
    merge_result_ = known ? *known : static_cast<std::uint32_t>(symbols_.size());
    symbol_count_ = std::max<std::size_t>(symbols_.size(), merge_result_ + std::size_t{1});
    stage_ = Stage::Merge;
    if (!alone || !phases_->keep_up()) {
      if (merge_rescans_) {
        record();
        return parts_.size();
      }
      // Recorded while the parts merge (they read none of what it writes), by
      // the first member done with its part.
      return parts_.size() + 1;
    }
    record();
    for (Part& part : parts_) merge(part);
    for (std::size_t o = 0; o < owners_.size(); ++o) receive(o, false);
    stage_ = Stage::Apply;
  }
}

// The rule being merged, in the vocabulary, the rules and the symbols; its
// pair leaves its owner's heap (it is the top: the owner's offer).
void Learner::record() {
  Owner& owner = owners_[owner_of(merge_key_, owners_.size())];
  owner.pairs.at(owner.pairs.find(merge_key_)).allowed = false;
  owner.heap.pop([this](const HeapEntry& x, const HeapEntry& y) { return better(x, y); });
  owner.offer.reset();
  const std::uint32_t result = symbols_.intern(merge_joined_);
  add_rule(left_of(merge_key_), right_of(merge_key_), result);
  add_token(result);  // a result that is a token already adds no entry
  set_progress({TrainingPhase::Merge, vocab_size(), settings_.vocab_size});
}

void Learner::add_token(std::uint32_t symbol) {
  if (symbols_[symbol].token != kNoToken) return;
  symbols_[symbol].token = static_cast<std::uint32_t>(vocab_size());
  token_symbols_.push_back(symbol);
}

// The vocabulary and the rules as text, once learning is over.
void Learner::write_model() {
  model_.vocab.reserve(vocab_size());
  for (std::size_t k = 0; k < kSpecialTexts.size(); ++k) {
    model_.vocab.emplace_back(std::string(kSpecialTexts[k]), static_cast<std::uint32_t>(k));
  }
  for (const std::uint32_t symbol : token_symbols_) {
    model_.vocab.emplace_back(std::string(symbols_.bytes(symbol)), symbols_[symbol].token);
  }
  model_.merges.reserve(rule_symbols_.size());
  for (std::size_t rank = 0; rank < rule_symbols_.size(); ++rank) {
    const auto& [left, right, result] = rule_symbols_[rank];
    model_.merges.push_back({{std::string(symbols_.bytes(left)), std::string(symbols_.bytes(right))},
                             std::string(symbols_.bytes(result)), static_cast<std::uint32_t>(rank)});
  }
}

void Learner::add_rule(std::uint32_t left, std::uint32_t right, std::uint32_t result) {
  const auto rank = static_cast<std::uint32_t>(rule_symbols_.size());
  rule_symbols_.push_back({left, right, result});
  Rule& rule = rules_.at(rules_.insert(key_of(left, right)));
  rule.rank = rank;
  rule.result = result;
  symbols_[left].is_part = true;
  symbols_[right].is_part = true;
  symbols_[result].has_code = symbols_[result].has_code || symbols_[left].has_code || symbols_[right].has_code;
}

std::uint32_t Learner::rule_result(std::uint32_t left, std::uint32_t right) const noexcept {
  const std::size_t at = rules_.find(key_of(left, right));
  return at == KeyTable<Rule>::kNone ? kNil : rules_.at(at).result;
}

// The special texts, ASCII, the corpus's characters seen min_frequency times
// and the morpheme codes, each character a token built by rules that join its
// UTF-8 bytes from the left (the byte strings in between are symbols, but no
// tokens: vocabulary keys are text). These rules come before any learned one.
Result<void> Learner::build_base(TrainedModel& model) {
  for (std::size_t b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(static_cast<unsigned char>(b));
    symbols_.intern(std::string_view(&byte, 1));
  }
  for (std::uint32_t b = 0; b < 128; ++b) add_token(b);

  // The characters beyond ASCII with their counts, by code point.
  std::vector<std::pair<char32_t, std::uint64_t>> seen;
  for (char32_t c = 0x80; c < 0x800; ++c) {
    std::uint64_t n = 0;
    for (const Part& part : parts_) n += part.low_chars[c];
    if (n != 0) seen.emplace_back(c, n);
  }
  const std::size_t low = seen.size();
  for (Part& part : parts_) {
    for (const CharCount& c : part.high_chars.slots()) {
      if (c.key != kNoKey) seen.emplace_back(static_cast<char32_t>(c.key), c.count);
    }
    part.high_chars = {};
  }
  std::sort(seen.begin() + static_cast<std::ptrdiff_t>(low), seen.end());
  std::size_t kept = low;
  for (std::size_t k = low; k < seen.size(); ++k) {
    if (kept > low && seen[kept - 1].first == seen[k].first) {
      seen[kept - 1].second += seen[k].second;
    } else {
      seen[kept++] = seen[k];
    }
  }
  seen.resize(kept);

  std::vector<char32_t> codes;
  for (const auto& [morpheme, code] : morpheme_map_) {
    const utf8::Decoded d = code.empty() ? utf8::Decoded{0, 0, false} : utf8::decode(code, 0);
    if (!d.valid || d.len != code.size()) {
      return std::unexpected(CoreError::tokenizer("the code of morpheme '" + morpheme + "' is not one character"));
    }
    codes.push_back(d.cp);
  }
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  const auto count_of = [&](char32_t c) -> std::uint64_t {
    const auto it = std::lower_bound(seen.begin(), seen.end(), std::pair<char32_t, std::uint64_t>{c, 0});
    return it != seen.end() && it->first == c ? it->second : 0;
  };

  std::vector<char32_t> alphabet;
  for (const auto& [c, n] : seen) {
    if (n >= min_frequency_) alphabet.push_back(c);
  }
  const std::uint64_t corpus_chars = alphabet.size();
  for (const char32_t c : codes) {
    if (c >= 0x80 && count_of(c) < min_frequency_) alphabet.push_back(c);
  }
  const std::uint64_t base = kSpecialTexts.size() + 128 + alphabet.size();
  model.base_alphabet = base;
  if (settings_.vocab_size < base) {
    return std::unexpected(CoreError::tokenizer(
        "vocab_size " + std::to_string(settings_.vocab_size) + " is below the base alphabet of " + std::to_string(base) +
        " entries (4 special texts, 128 ASCII characters, " + std::to_string(corpus_chars) +
        " characters seen at least min_frequency times, " + std::to_string(alphabet.size() - corpus_chars) +
        " further morpheme codes)"));
  }
  for (const char32_t c : alphabet) {
    char bytes[4];
    const std::size_t n = utf8::encode(c, bytes);
    std::uint32_t left = static_cast<unsigned char>(bytes[0]);
    for (std::size_t k = 1; k < n; ++k) {
      const std::string_view prefix(bytes, k + 1);
      if (const auto known = symbols_.find(prefix)) {
        left = *known;
        continue;
      }
      const std::uint32_t result = symbols_.intern(prefix);
      add_rule(left, static_cast<unsigned char>(bytes[k]), result);
      left = result;
    }
    add_token(left);
  }
  for (const char32_t c : codes) {
    if (c < 0x80) {
      symbols_[c].has_code = true;
    } else {
      symbols_[*symbols_.find(utf8::from_code_point(c))].has_code = true;
    }
  }
  return {};
}

// ---- part tasks --------------------------------------------------------------------------

// Part q's pieces from every counting worker's table, and the characters in them.
void Learner::gather(std::size_t q) {
  Part& part = parts_[q];
  for (std::vector<PieceTable>& tables : counted_) part.pieces.absorb(tables[q]);
  for (const PieceTable::Entry& e : part.pieces.entries()) {
    const std::string_view piece = part.pieces.piece(e);
    for (std::size_t i = bytes::skip_ascii(piece, 0); i < piece.size();) {
      const utf8::Decoded d = utf8::decode(piece, i);
      if (d.cp < 0x80) {
        ++i;
        continue;
      }
      if (d.cp < 0x800) {
        part.low_chars[d.cp] += e.count;
      } else {
        part.high_chars.at(part.high_chars.insert(d.cp)).count += e.count;
      }
      i += d.len;
    }
  }
}

// Every piece of the part as linked nodes, starting from what the base rules
// make of it: each character of the alphabet one symbol, the others as far as
// the rules join their bytes. No base rule joins two characters, so that is
// decided character by character. The pair counts go to their owners.
void Learner::build(Part& part) {
  std::uint64_t total = 0;
  for (const PieceTable::Entry& e : part.pieces.entries()) total += e.length;
  if (total >= kNil) throw std::length_error("a part of the corpus holds more than 4294967294 bytes of distinct pieces");
  part.nodes.reserve(static_cast<std::size_t>(total));
  part.weights.reserve(part.pieces.size());
  part.first_node.reserve(part.pieces.size());
  std::vector<std::uint32_t> symbols;
  std::size_t reported = 0;
  for (const PieceTable::Entry& e : part.pieces.entries()) {
    const std::string_view piece = part.pieces.piece(e);
    const auto index = static_cast<std::uint32_t>(part.weights.size());
    part.weights.push_back(e.count);
    part.first_node.push_back(static_cast<std::uint32_t>(part.nodes.size()));
    symbols.clear();
    for (std::size_t i = 0; i < piece.size();) {
      const utf8::Decoded d = utf8::decode(piece, i);
      std::uint32_t left = static_cast<unsigned char>(piece[i]);
      std::size_t k = 1;
      for (; k < d.len; ++k) {
        const std::uint32_t joined = rule_result(left, static_cast<unsigned char>(piece[i + k]));
        if (joined == kNil) break;
        left = joined;
      }
      symbols.push_back(left);
      for (; k < d.len; ++k) symbols.push_back(static_cast<unsigned char>(piece[i + k]));
      i += d.len;
    }
    const auto first = static_cast<std::uint32_t>(part.nodes.size());
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      const auto at = static_cast<std::uint32_t>(first + k);
      part.nodes.push_back({symbols[k], k + 1 < symbols.size() ? at + 1 : kNil, k == 0 ? kNil : at - 1, index});
      if (k > 0) {
        LocalPair& pair = part.pairs.at(part.pairs.insert(key_of(symbols[k - 1], symbols[k])));
        pair.count += e.count;
        part.positions.append(pair.positions, at - 1);
      }
    }
    if (index - reported == kBuildReportEvery) {
      add_done(index - reported);
      reported = index;
      if (!phases_->keep_up()) return;
    }
  }
  add_done(part.weights.size() - reported);
  part.pieces = PieceTable{};
  part.piece_stamp.assign(part.weights.size(), kNil);
  for (LocalPair& pair : part.pairs.slots()) {
    if (pair.key == kNoKey) continue;
    part.send(pair.key, pair.count);
    pair.count = 0;
  }
}

void Learner::merge(Part& part) {
  part.at.clear();
  const std::size_t slot = part.pairs.find(merge_key_);
  if (slot == KeyTable<LocalPair>::kNone) return;
  part.positions.drain(part.pairs.at(slot).positions, [&](std::uint32_t node) { part.at.push_back(node); });
  if (merge_rescans_) {
    merge_rescanning(part);
  } else {
    merge_fast(part);
  }
}

// The occurrences of a new rule's pair, merged as encode() merges them: with
// a result that no earlier rule has as a part, merging every occurrence is
// all that changes, leftmost first where they overlap (a pair of equal
// symbols). Next to each occurrence a pair with the neighbour gives way to
// one with the result; those changes are summed by neighbour before they are
// sent, so an owner hears once of each pair however often it changed.
void Learner::merge_fast(Part& part) {
  const std::uint32_t a = left_of(merge_key_);
  const std::uint32_t b = right_of(merge_key_);
  const std::uint32_t result = merge_result_;
  const std::uint32_t stamp = merge_number_;
  if (part.left.size() < symbol_count_) {
    part.left.resize(symbol_count_);
    part.right.resize(symbol_count_);
  }
  if (a == b) std::sort(part.at.begin(), part.at.end());
  std::vector<Node>& nodes = part.nodes;
  const auto note = [&](std::vector<Neighbour>& side, std::vector<std::uint32_t>& seen, std::uint32_t symbol,
                        std::uint64_t w) {
    Neighbour& n = side[symbol];
    if (n.stamp != stamp) {
      n.stamp = stamp;
      n.weight = 0;
      seen.push_back(symbol);
    }
    n.weight += w;
  };
  std::uint64_t total = 0;
  const std::vector<std::uint32_t>& at = part.at;
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (i + kAhead < at.size()) __builtin_prefetch(&nodes[at[i + kAhead]]);
    const std::uint32_t j = at[i];
    Node& left = nodes[j];
    if (left.symbol != a || left.next == kNil || nodes[left.next].symbol != b) continue;  // stale or consumed
    const std::uint32_t k = left.next;
    const std::uint64_t w = part.weights[left.piece];
    const std::uint32_t p = left.prev;
    const std::uint32_t n = nodes[k].next;
    if (p != kNil) {
      note(part.left, part.left_seen, nodes[p].symbol, w);
      part.grown_left.emplace_back(nodes[p].symbol, p);
    }
    if (n != kNil) {
      note(part.right, part.right_seen, nodes[n].symbol, w);
      part.grown_right.emplace_back(nodes[n].symbol, j);
      nodes[n].prev = j;
    }
    total += w;
    left.symbol = result;
    left.next = n;
    nodes[k].symbol = kNil;
  }
  if (total == 0) return;
  part.send(merge_key_, 0 - total);
  part.pairs.reserve(part.left_seen.size() + part.right_seen.size());
  for (std::size_t i = 0; i < part.left_seen.size(); ++i) {
    if (i + kAhead < part.left_seen.size()) part.pairs.prefetch(key_of(part.left_seen[i + kAhead], result));
    const std::uint32_t s = part.left_seen[i];
    Neighbour& n = part.left[s];
    part.send(key_of(s, a), 0 - n.weight);
    part.send(key_of(s, result), n.weight);
    n.slot = part.pairs.insert(key_of(s, result));
  }
  for (std::size_t i = 0; i < part.right_seen.size(); ++i) {
    if (i + kAhead < part.right_seen.size()) part.pairs.prefetch(key_of(result, part.right_seen[i + kAhead]));
    const std::uint32_t s = part.right_seen[i];
    Neighbour& n = part.right[s];
    part.send(key_of(b, s), 0 - n.weight);
    part.send(key_of(result, s), n.weight);
    n.slot = part.pairs.insert(key_of(result, s));
  }
  for (const auto& [s, node] : part.grown_left) part.positions.append(part.pairs.at(part.left[s].slot).positions, node);
  for (const auto& [s, node] : part.grown_right) part.positions.append(part.pairs.at(part.right[s].slot).positions, node);
  part.left_seen.clear();
  part.right_seen.clear();
  part.grown_left.clear();
  part.grown_right.clear();
}

// The general case: the result is also the part of an earlier rule, which
// may now apply to it and its neighbours before the new rule's next
// occurrence. Each piece that holds the pair continues the rescanning merge
// from its current symbols, with every rule so far.
void Learner::merge_rescanning(Part& part) {
  const std::uint32_t a = left_of(merge_key_);
  const std::uint32_t b = right_of(merge_key_);
  std::vector<Node>& nodes = part.nodes;
  for (const std::uint32_t j : part.at) {
    if (nodes[j].symbol != a || nodes[j].next == kNil || nodes[nodes[j].next].symbol != b) continue;  // stale
    const std::uint32_t piece = nodes[j].piece;
    if (part.piece_stamp[piece] == merge_number_) continue;
    part.piece_stamp[piece] = merge_number_;
    const std::uint64_t w = part.weights[piece];
    const std::uint32_t first = part.first_node[piece];
    for (std::uint32_t i = first; nodes[i].next != kNil; i = nodes[i].next) {
      part.send(key_of(nodes[i].symbol, nodes[nodes[i].next].symbol), 0 - w);
    }
    for (;;) {
      std::uint32_t best = kNil;
      std::uint32_t best_rank = kNil;
      for (std::uint32_t i = first; nodes[i].next != kNil; i = nodes[i].next) {
        const std::size_t at = rules_.find(key_of(nodes[i].symbol, nodes[nodes[i].next].symbol));
        if (at != KeyTable<Rule>::kNone && rules_.at(at).rank < best_rank) {
          best_rank = rules_.at(at).rank;
          best = i;
        }
      }
      if (best == kNil) break;
      const std::uint32_t k = nodes[best].next;
      nodes[best].symbol = rule_result(nodes[best].symbol, nodes[k].symbol);
      nodes[best].next = nodes[k].next;
      if (nodes[k].next != kNil) nodes[nodes[k].next].prev = best;
      nodes[k].symbol = kNil;
    }
    for (std::uint32_t i = first; nodes[i].next != kNil; i = nodes[i].next) {
      const std::uint64_t key = key_of(nodes[i].symbol, nodes[nodes[i].next].symbol);
      part.send(key, w);
      part.positions.append(part.pairs.at(part.pairs.insert(key)).positions, i);
    }
  }
}

void Learner::count_tokens(Part& part) {
  part.token_counts.assign(vocab_size(), 0);
  for (std::size_t piece = 0; piece < part.weights.size(); ++piece) {
    for (std::uint32_t i = part.first_node[piece]; i != kNil; i = part.nodes[i].next) {
      const std::uint32_t token = symbols_[part.nodes[i].symbol].token;
      part.token_counts[token == kNoToken ? kUnkId : token] += part.weights[piece];
    }
  }
}

// ---- owner tasks ----------------------------------------------------------------------------

// Adds up the changes the parts sent owner o, in part order; pairs that
// grew are offered to the heap again (one that shrank is corrected when it
// surfaces). Seeding, the counts are the first ones and the heap is built
// from all of them.
void Learner::receive(std::size_t o, bool seeding) {
  Owner& owner = owners_[o];
  std::size_t incoming = 0;
  for (const Part& part : parts_) incoming += part.outbox[o].size();
  owner.pairs.reserve(incoming);
  for (Part& part : parts_) {
    const std::vector<Delta>& deltas = part.outbox[o];
    for (std::size_t k = 0; k < deltas.size(); ++k) {
      if (k + kAhead < deltas.size()) owner.pairs.prefetch(deltas[k + kAhead].key);
      const Delta& d = deltas[k];
      bool added = false;
      const std::size_t slot = owner.pairs.insert(d.key, added);
      PairCount& pair = owner.pairs.at(slot);
      if (added) pair.allowed = may_learn(left_of(d.key), right_of(d.key));
      if (!seeding && pair.stamp != merge_number_) {
        pair.stamp = merge_number_;
        owner.touched.emplace_back(slot, pair.count);
      }
      pair.count += d.amount;
    }
    if (seeding) {
      part.outbox[o] = {};
    } else {
      part.outbox[o].clear();
    }
  }
  const auto first = [this](const HeapEntry& x, const HeapEntry& y) { return better(x, y); };
  const auto rare = [this](const PairCount& pair, std::uint64_t count) {
    return pair.allowed && count > 0 && count < min_frequency_;
  };
  if (seeding) {
    for (const PairCount& pair : owner.pairs.slots()) {
      if (pair.key == kNoKey || !pair.allowed || pair.count == 0) continue;
      if (pair.count < min_frequency_) {
        ++owner.rare;
      } else {
        owner.heap.add(entry(pair.key, pair.count));
      }
    }
    owner.heap.heapify(first);
  } else {
    for (const auto& [slot, before] : owner.touched) {
      const PairCount& pair = owner.pairs.at(slot);
      owner.rare += static_cast<std::uint64_t>(rare(pair, pair.count)) - static_cast<std::uint64_t>(rare(pair, before));
      if (pair.allowed && pair.count > before && pair.count >= min_frequency_) {
        owner.heap.push(entry(pair.key, pair.count), first);
      }
    }
    owner.touched.clear();
  }
  choose(owner);
}

// The owner's best pair at its count now: heap entries of learned or gone
// pairs are dropped, and one whose pair shrank is put back at its count.
void Learner::choose(Owner& owner) {
  const auto first = [this](const HeapEntry& x, const HeapEntry& y) { return better(x, y); };
  owner.offer.reset();
  while (!owner.heap.empty()) {
    const HeapEntry top = owner.heap.top();
    const PairCount& pair = owner.pairs.at(owner.pairs.find(top.key));
    if (pair.allowed && pair.count == top.count) {
      owner.offer = top;
      return;
    }
    owner.heap.pop(first);
    // An entry above the count now is stale; one below it has a newer entry.
    if (pair.allowed && pair.count >= min_frequency_ && top.count > pair.count) {
      owner.heap.push(entry(top.key, pair.count), first);
    }
  }
}

HeapEntry Learner::entry(std::uint64_t key, std::uint64_t count) const noexcept {
  const std::string_view left = symbols_.bytes(left_of(key));
  const std::string_view right = symbols_.bytes(right_of(key));
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t from_right = i - std::min(i, left.size());
    const unsigned byte = i < left.size()        ? static_cast<unsigned char>(left[i])
                          : from_right < right.size() ? static_cast<unsigned char>(right[from_right])
                                                      : 0U;
    prefix = (prefix << 8) | byte;
  }
  return {count, prefix, key};
}

// What may become a token: whole characters (a vocabulary key is text), no
// special text, no longer than max_token_length characters, and with
// morpheme_boundaries no morpheme code on either side.
bool Learner::may_learn(std::uint32_t left, std::uint32_t right) const {
  const Symbol& a = symbols_[left];
  const Symbol& b = symbols_[right];
  if (settings_.morpheme_boundaries && (a.has_code || b.has_code)) return false;
  if (!a.complete || !b.complete) {
    std::string joined(symbols_.bytes(left));
    joined += symbols_.bytes(right);
    if (!utf8::is_valid(joined)) return false;
    // Only the rest of a character nobody saw often enough gets here; it is
    // never frequent enough to be learned, but would be one character long.
    return settings_.max_token_length == 0 || utf8::count_code_points(joined) <= settings_.max_token_length;
  }
  if (settings_.max_token_length != 0 && std::uint64_t{a.chars} + b.chars > settings_.max_token_length) return false;
  const std::size_t length = std::size_t{a.length} + b.length;
  if (length >= 3 && length <= 5) {
    std::string joined(symbols_.bytes(left));
    joined += symbols_.bytes(right);
    for (const std::string_view special : kSpecialTexts) {
      if (joined == special) return false;
    }
  }
  return true;
}

// The better of two candidates: the higher count; then the pair whose merged
// bytes sort first; then the shorter left part.
bool Learner::better(const HeapEntry& a, const HeapEntry& b) const noexcept {
  if (a.count != b.count) return a.count > b.count;
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  const std::string_view a1 = symbols_.bytes(left_of(a.key)), a2 = symbols_.bytes(right_of(a.key));
  const std::string_view b1 = symbols_.bytes(left_of(b.key)), b2 = symbols_.bytes(right_of(b.key));
  // Compare a1 a2 with b1 b2 as one byte string each, without joining them.
  std::size_t i = 0;
  const std::size_t na = a1.size() + a2.size();
  const std::size_t nb = b1.size() + b2.size();
  while (i < na && i < nb) {
    const std::size_t run_a = i < a1.size() ? a1.size() - i : na - i;
    const std::size_t run_b = i < b1.size() ? b1.size() - i : nb - i;
    const std::size_t run = std::min(run_a, run_b);
    const char* pa_bytes = i < a1.size() ? a1.data() + i : a2.data() + (i - a1.size());
    const char* pb_bytes = i < b1.size() ? b1.data() + i : b2.data() + (i - b1.size());
    if (const int c = std::memcmp(pa_bytes, pb_bytes, run); c != 0) return c < 0;
    i += run;
  }
  if (na != nb) return na < nb;
  return a1.size() < b1.size();
}

}  // namespace

Result<TrainedModel> learn(PartedPieces& counted, std::size_t parts, const MorphemeMap& morpheme_map,
                           const TrainerSettings& settings, const parallel::ThreadRequest* threads, Pacer& pacer) {
  Learner learner(counted, std::max<std::size_t>(parts, 1), morpheme_map, settings, pacer);
  return learner.run(threads);
}

}  // namespace talvik::training
