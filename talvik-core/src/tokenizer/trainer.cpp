#include "talvik/tokenizer/trainer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "files/fd.hpp"
#include "talvik/runtime/open_table.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

namespace {

using Clock = std::chrono::steady_clock;

// The hook runs at most this often: often enough for a progress bar and for
// Ctrl-C to stop the trainer well within 100 ms, rarely enough to cost nothing.
constexpr auto kHookInterval = std::chrono::milliseconds(15);
// Files are read in blocks of this size (a longer line grows the block).
constexpr std::size_t kReadBlock = std::size_t{8} << 20;
constexpr std::uint32_t kNil = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoToken = std::numeric_limits<std::uint32_t>::max();
constexpr std::array<std::string_view, 4> kSpecialTexts = {"<pad>", "<unk>", "<s>", "</s>"};
constexpr std::uint32_t kFirstAsciiId = 4;

[[nodiscard]] CoreError stopped() { return CoreError::tokenizer(std::string(kTrainingStopped)); }

// Calls the hook on the calling thread, at most every kHookInterval unless forced.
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
  TrainingHook hook_;
  Clock::time_point last_{};
};

// Each line of `text`, cut at "\n"; a "\r" before the "\n" is no part of the line.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view one = text.substr(0, end);
    if (end != std::string_view::npos && one.ends_with('\r')) one.remove_suffix(1);
    line(one);
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// ---- counting distinct pieces ----------------------------------------------------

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

  void add(std::string_view piece, std::uint64_t count) { add(piece, count, hash_text(piece)); }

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

// The prepared line cut before every space: a piece is an optional leading
// space and what follows up to the next space.
void count_pieces(std::string_view bytes, PieceTable& table) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    const void* space = start + 1 < bytes.size() ? std::memchr(bytes.data() + start + 1, ' ', bytes.size() - start - 1)
                                                 : nullptr;
    const std::size_t end =
        space == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(space) - bytes.data());
    table.add(bytes.substr(start, end - start), 1);
    start = end;
  }
}

// Where a line's first ill-formed sequence starts (a byte offset).
[[nodiscard]] std::size_t first_invalid_byte(std::string_view line) noexcept {
  std::size_t i = 0;
  while (i < line.size()) {
    const utf8::Decoded d = utf8::decode(line, i);
    if (!d.valid) return i;
    i += d.len;
  }
  return line.size();
}

struct LineError {
  std::uint64_t line = std::numeric_limits<std::uint64_t>::max();
  std::uint8_t byte = 0;
  std::size_t column = 0;
};

// Counts the pieces of lines on the pool. Every worker counts into a table
// of its own (taken from a free list, so there are never more tables than
// workers at once); the tables are added up at the end, so the totals do not
// depend on which worker saw which line.
class PieceCounter {
 public:
  PieceCounter(const TalvikTokenizer& preparer, const parallel::ThreadRequest& threads, Pacer& pacer,
               TrainingProgress& progress) noexcept
      : preparer_(preparer), threads_(threads), pacer_(pacer), progress_(progress) {}

  // Counts `lines`; with `check`, each line must be well-formed UTF-8 (else
  // `error` gets the first bad line, numbered from `first_line`) unless
  // `replace` turns ill-formed sequences into U+FFFD.
  Result<void> count(std::span<const std::string_view> lines, bool check, bool replace, std::uint64_t first_line,
                     LineError& error) {
    if (lines.empty()) return {};
    const parallel::Chunking chunking = parallel::chunking_for(threads_, lines.size());
    std::mutex error_mutex;
    const auto work = [&](std::size_t chunk) {
      const Lease lease(*this);
      PieceTable* const table = lease.table;
      for (std::size_t k = chunking.begin(chunk); k < chunking.end(chunk); ++k) {
        const std::string_view line = lines[k];
        if (check && !utf8::is_valid(line)) {
          if (replace) {
            count_pieces(preparer_.prepare(utf8::to_valid_lossy(std::string(line))), *table);
            continue;
          }
          const std::size_t at = first_invalid_byte(line);
          const std::lock_guard lock(error_mutex);
          if (first_line + k < error.line) {
            error = {first_line + k, static_cast<std::uint8_t>(line[at]), at + 1};
          }
          return;
        }
        count_pieces(preparer_.prepare(line), *table);
      }
    };
    const auto on_progress = [&](std::size_t) { return pacer_.report(progress_); };
    // Training reports a pool it cannot have as its own failure.
    auto outcome = parallel::Outcome::Finished;
    try {
      outcome = parallel::run(threads_, chunking, work, on_progress);
    } catch (const parallel::PoolFailure& refused) {
      return std::unexpected(CoreError::tokenizer(std::string("cannot start worker threads: ") + refused.what()));
    }
    if (outcome == parallel::Outcome::Stopped) return std::unexpected(stopped());
    return {};
  }

  // Every table added into one.
  [[nodiscard]] PieceTable combined() {
    PieceTable all;
    if (!tables_.empty()) {
      all = std::move(*tables_.front());
      for (std::size_t k = 1; k < tables_.size(); ++k) all.absorb(*tables_[k]);
    }
    tables_.clear();
    free_.clear();
    return all;
  }

 private:
  // A table for one chunk, given back when the chunk ends, however it ends.
  struct Lease {
    explicit Lease(PieceCounter& owner) : counter(owner), table(owner.take()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { counter.give(table); }
    PieceCounter& counter;
    PieceTable* table;
  };

  PieceTable* take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) {
      tables_.push_back(std::make_unique<PieceTable>());
      return tables_.back().get();
    }
    PieceTable* table = free_.back();
    free_.pop_back();
    return table;
  }

  void give(PieceTable* table) {
    const std::lock_guard lock(mutex_);
    free_.push_back(table);
  }

  const TalvikTokenizer& preparer_;
  const parallel::ThreadRequest& threads_;
  Pacer& pacer_;
  TrainingProgress& progress_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PieceTable>> tables_;
  std::vector<PieceTable*> free_;
};

[[nodiscard]] CoreError read_error(std::string_view path, int error_number) {
  std::string message = "cannot read '";
  message.append(path);
  message.append("': ");
  message.append(describe_os_error(error_number));
  return CoreError::io_message(std::move(message));
}

// Waits until a pipe, FIFO or terminal has bytes (or its end) to read, asking
// the hook at its pace meanwhile, so that a writer that is slow or stalled
// (`train <(zcat corpus.gz)`) cannot keep Ctrl-C from stopping the trainer.
// False when the hook asks to stop.
[[nodiscard]] bool await_input(int fd, Pacer& pacer, const TrainingProgress& progress) {
  const int wait_ms = static_cast<int>(kHookInterval.count());
  for (;;) {
    pollfd one{fd, POLLIN, 0};
    const int ready = ::poll(&one, 1, wait_ms);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // a failure shows in the read that follows
    if (!pacer.report(progress)) return false;
  }
}

// Reads a file block by block, each cut after its last line break, and
// counts its lines; the lines of a block are counted while none of the next
// is read, so memory stays at one block however large the file.
Result<void> count_file(const std::string& path, bool replace, PieceCounter& counter, Pacer& pacer,
                        TrainingProgress& progress, std::uint64_t& lines_seen) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(read_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(read_error(path, EISDIR));
  const bool may_block = !S_ISREG(st.st_mode);
  std::string block(kReadBlock, '\0');
  std::size_t filled = 0;
  std::uint64_t line_number = 1;
  std::vector<std::string_view> lines;
  bool at_end = false;
  while (!at_end) {
    if (filled == block.size()) block.resize(block.size() * 2);  // one line longer than the block
    if (may_block && !await_input(fd.get(), pacer, progress)) return std::unexpected(stopped());
    const ssize_t got = ::read(fd.get(), block.data() + filled, block.size() - filled);
    if (got < 0) {
      if (errno != EINTR) return std::unexpected(read_error(path, errno));
      if (!pacer.report(progress)) return std::unexpected(stopped());
      continue;
    }
    if (!pacer.report(progress)) return std::unexpected(stopped());
    at_end = got == 0;
    filled += static_cast<std::size_t>(got);
    progress.done += static_cast<std::uint64_t>(got);
    std::size_t cut = filled;
    if (!at_end) {
      const std::string_view held(block.data(), filled);
      const std::size_t last = held.rfind('\n');
      if (filled < block.size() || last == std::string_view::npos) continue;  // fill the block first
      cut = last + 1;
    }
    lines.clear();
    for_each_line(std::string_view(block.data(), cut), [&](std::string_view line) { lines.push_back(line); });
    LineError error;
    if (auto counted = counter.count(lines, true, replace, line_number, error); !counted) return counted;
    if (error.column != 0) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", error.byte);
      return std::unexpected(CoreError::encoding(path + ": line " + std::to_string(error.line) + ": invalid UTF-8 (byte " +
                                                 byte + " at column " + std::to_string(error.column) +
                                                 "); errors=\"replace\" reads it as U+FFFD"));
    }
    line_number += lines.size();
    lines_seen += lines.size();
    std::memmove(block.data(), block.data() + cut, filled - cut);
    filled -= cut;
  }
  return {};
}

// ---- learning --------------------------------------------------------------------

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

// Every symbol that occurs in a piece or in a rule: its bytes and what the
// learning rules need to know of it.
struct Symbol {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t chars = 0;       // code points, when complete
  std::uint32_t token = kNoToken;
  bool complete = false;  // well-formed UTF-8: whole characters only
  bool has_code = false;  // holds a morpheme code
  bool is_part = false;   // the left or right part of some rule
};

struct Pair {
  std::uint64_t count = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t rank = kNil;    // of its rule, once there is one
  std::uint32_t result = kNil;  // the rule's result symbol
  std::uint32_t touched = kNil;  // the merge that last changed the count
  bool allowed = false;
  PositionPool::List positions;
};

// One symbol of a piece; the nodes of a piece are consecutive, linked past
// the ones that merges removed. A node's index orders it within its piece.
struct Node {
  std::uint32_t symbol;
  std::uint32_t next;
  std::uint32_t prev;
  std::uint32_t piece;
};

struct HeapEntry {
  std::uint64_t count;
  std::uint32_t pair;
};

class Learner {
 public:
  Learner(const TrainerSettings& settings, Pacer& pacer, TrainingProgress& progress)
      : settings_(settings), pacer_(pacer), progress_(progress) {
    min_frequency_ = std::max<std::uint64_t>(settings.min_frequency, 1);
  }

  Result<TrainedModel> run(PieceTable& pieces, const MorphemeMap& morpheme_map);

 private:
  // ---- symbols
  [[nodiscard]] std::string_view bytes_of(std::uint32_t s) const noexcept {
    return {arena_.data() + symbols_[s].offset, symbols_[s].length};
  }
  [[nodiscard]] std::optional<std::uint32_t> find_symbol(std::string_view bytes) const noexcept;
  std::uint32_t intern(std::string_view bytes);
  void grow_symbol_index();

  // ---- base alphabet
  Result<void> build_base(const PieceTable& pieces, const MorphemeMap& morpheme_map, TrainedModel& model);
  void add_rule(std::uint32_t left, std::uint32_t right, std::uint32_t result, TrainedModel& model);
  std::uint32_t add_token(std::uint32_t symbol, TrainedModel& model);

  // ---- pairs
  std::uint32_t pair_of(std::uint32_t left, std::uint32_t right);
  [[nodiscard]] std::uint32_t find_pair(std::uint32_t left, std::uint32_t right) const noexcept;
  [[nodiscard]] bool may_learn(std::uint32_t left, std::uint32_t right) const;
  void change(std::uint32_t pair, std::uint64_t weight, bool add);
  void occur(std::uint32_t pair, std::uint32_t node) { positions_.append(pairs_[pair].positions, node); }
  [[nodiscard]] bool better(const HeapEntry& a, const HeapEntry& b) const noexcept;
  void push(std::uint32_t pair);

  // ---- merging
  Result<void> build_pieces(const PieceTable& pieces);
  void learn(std::uint32_t pair, TrainedModel& model);
  void merge_fast(std::uint32_t pair, std::uint32_t result, std::vector<std::uint32_t>& at);
  void merge_rescanning(std::uint32_t pair, std::vector<std::uint32_t>& at);
  void flush_touched();

  const TrainerSettings& settings_;
  Pacer& pacer_;
  TrainingProgress& progress_;
  std::uint64_t min_frequency_ = 1;

  std::string arena_;
  std::vector<Symbol> symbols_;
  std::vector<std::uint32_t> symbol_slots_;  // symbol + 1, by hash of its bytes

  std::vector<Pair> pairs_;
  std::vector<std::uint64_t> pair_keys_;   // open addressing: left << 32 | right
  std::vector<std::uint32_t> pair_slots_;  // pair + 1
  PositionPool positions_;
  std::vector<HeapEntry> heap_;

  std::vector<Node> nodes_;
  std::vector<std::uint64_t> weights_;      // by piece
  std::vector<std::uint32_t> first_node_;   // by piece
  std::vector<std::uint32_t> piece_stamp_;  // the merge that last rescanned the piece
  std::uint32_t merge_number_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> touched_;  // pair, count before this merge
};

std::optional<std::uint32_t> Learner::find_symbol(std::string_view bytes) const noexcept {
  if (symbol_slots_.empty()) return std::nullopt;
  const std::size_t mask = symbol_slots_.size() - 1;
  for (std::size_t slot = hash_text(bytes) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t at = symbol_slots_[slot];
    if (at == 0) return std::nullopt;
    if (bytes_of(at - 1) == bytes) return at - 1;
  }
}

void Learner::grow_symbol_index() {
  std::vector<std::uint32_t> slots(std::max<std::size_t>(1024, symbol_slots_.size() * 2), 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t s = 0; s < symbols_.size(); ++s) {
    std::size_t slot = hash_text(bytes_of(static_cast<std::uint32_t>(s))) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = static_cast<std::uint32_t>(s + 1);
  }
  symbol_slots_ = std::move(slots);
}

std::uint32_t Learner::intern(std::string_view bytes) {
  if (const auto known = find_symbol(bytes)) return *known;
  if ((symbols_.size() + 1) * 2 > symbol_slots_.size()) grow_symbol_index();
  Symbol symbol;
  symbol.offset = arena_.size();
  symbol.length = static_cast<std::uint32_t>(bytes.size());
  symbol.complete = utf8::is_valid(bytes);
  symbol.chars = symbol.complete ? static_cast<std::uint32_t>(utf8::count_code_points(bytes)) : 0;
  arena_.append(bytes);
  const auto id = static_cast<std::uint32_t>(symbols_.size());
  symbols_.push_back(symbol);
  const std::size_t mask = symbol_slots_.size() - 1;
  std::size_t slot = hash_text(bytes) & mask;
  while (symbol_slots_[slot] != 0) slot = (slot + 1) & mask;
  symbol_slots_[slot] = id + 1;
  return id;
}

std::uint32_t Learner::add_token(std::uint32_t symbol, TrainedModel& model) {
  if (symbols_[symbol].token == kNoToken) {
    symbols_[symbol].token = static_cast<std::uint32_t>(model.vocab.size());
    model.vocab.emplace_back(std::string(bytes_of(symbol)), symbols_[symbol].token);
  }
  return symbols_[symbol].token;
}

void Learner::add_rule(std::uint32_t left, std::uint32_t right, std::uint32_t result, TrainedModel& model) {
  const auto rank = static_cast<std::uint32_t>(model.merges.size());
  model.merges.push_back({{std::string(bytes_of(left)), std::string(bytes_of(right))}, std::string(bytes_of(result)), rank});
  const std::uint32_t pair = pair_of(left, right);
  pairs_[pair].rank = rank;
  pairs_[pair].result = result;
  pairs_[pair].allowed = false;
  symbols_[left].is_part = true;
  symbols_[right].is_part = true;
  symbols_[result].has_code = symbols_[result].has_code || symbols_[left].has_code || symbols_[right].has_code;
}

// The special texts, ASCII, the corpus's characters seen min_frequency times
// and the morpheme codes, each character a token built by rules that join its
// UTF-8 bytes from the left (the byte strings in between are symbols, but no
// tokens: vocabulary keys are text). These rules come before any learned one.
Result<void> Learner::build_base(const PieceTable& pieces, const MorphemeMap& morpheme_map, TrainedModel& model) {
  for (std::size_t b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(static_cast<unsigned char>(b));
    intern(std::string_view(&byte, 1));
  }
  for (std::size_t k = 0; k < kSpecialTexts.size(); ++k) {
    model.vocab.emplace_back(std::string(kSpecialTexts[k]), static_cast<std::uint32_t>(k));
  }
  for (std::uint32_t b = 0; b < 128; ++b) add_token(b, model);

  std::vector<std::uint64_t> seen(0x110000, 0);
  for (const PieceTable::Entry& e : pieces.entries()) {
    const std::string_view piece = pieces.piece(e);
    for (std::size_t i = 0; i < piece.size();) {
      const utf8::Decoded d = utf8::decode(piece, i);
      seen[d.cp] += e.count;
      i += d.len;
    }
  }
  std::vector<bool> is_code(0x110000, false);
  for (const auto& [morpheme, code] : morpheme_map) {
    const utf8::Decoded d = code.empty() ? utf8::Decoded{0, 0, false} : utf8::decode(code, 0);
    if (!d.valid || d.len != code.size()) {
      return std::unexpected(CoreError::tokenizer("the code of morpheme '" + morpheme + "' is not one character"));
    }
    is_code[d.cp] = true;
  }
  std::vector<char32_t> alphabet;
  std::uint64_t corpus_chars = 0;
  for (char32_t c = 0x80; c < 0x110000; ++c) {
    if (seen[c] >= min_frequency_) {
      alphabet.push_back(c);
      ++corpus_chars;
    }
  }
  for (char32_t c = 0x80; c < 0x110000; ++c) {
    if (is_code[c] && seen[c] < min_frequency_) alphabet.push_back(c);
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
      if (const auto known = find_symbol(prefix)) {
        left = *known;
        continue;
      }
      const std::uint32_t result = intern(prefix);
      add_rule(left, static_cast<unsigned char>(bytes[k]), result, model);
      left = result;
    }
    add_token(left, model);
  }
  for (std::uint32_t b = 0; b < 128; ++b) symbols_[b].has_code = is_code[b];
  for (const char32_t c : alphabet) {
    if (is_code[c]) symbols_[*find_symbol(utf8::from_code_point(c))].has_code = true;
  }
  return {};
}

std::uint32_t Learner::find_pair(std::uint32_t left, std::uint32_t right) const noexcept {
  if (pair_slots_.empty()) return kNil;
  const std::uint64_t key = (std::uint64_t{left} << 32) | right;
  const std::size_t mask = pair_slots_.size() - 1;
  for (std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;;
       slot = (slot + 1) & mask) {
    if (pair_slots_[slot] == 0) return kNil;
    if (pair_keys_[slot] == key) return pair_slots_[slot] - 1;
  }
}

std::uint32_t Learner::pair_of(std::uint32_t left, std::uint32_t right) {
  if ((pairs_.size() + 1) * 2 > pair_slots_.size()) {
    const std::size_t capacity = std::max<std::size_t>(1024, pair_slots_.size() * 2);
    std::vector<std::uint64_t> keys(capacity, 0);
    std::vector<std::uint32_t> slots(capacity, 0);
    for (std::size_t k = 0; k < pair_slots_.size(); ++k) {
      if (pair_slots_[k] == 0) continue;
      std::size_t slot = static_cast<std::size_t>((pair_keys_[k] * 0x9E3779B97F4A7C15ULL) >> 32) & (capacity - 1);
      while (slots[slot] != 0) slot = (slot + 1) & (capacity - 1);
      keys[slot] = pair_keys_[k];
      slots[slot] = pair_slots_[k];
    }
    pair_keys_ = std::move(keys);
    pair_slots_ = std::move(slots);
  }
  const std::uint64_t key = (std::uint64_t{left} << 32) | right;
  const std::size_t mask = pair_slots_.size() - 1;
  std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
  for (; pair_slots_[slot] != 0; slot = (slot + 1) & mask) {
    if (pair_keys_[slot] == key) return pair_slots_[slot] - 1;
  }
  const auto pair = static_cast<std::uint32_t>(pairs_.size());
  pair_keys_[slot] = key;
  pair_slots_[slot] = pair + 1;
  Pair p;
  p.left = left;
  p.right = right;
  p.allowed = may_learn(left, right);
  pairs_.push_back(p);
  return pair;
}

// What may become a token: whole characters (a vocabulary key is text), no
// special text, no longer than max_token_length characters, and with
// morpheme_boundaries no morpheme code on either side.
bool Learner::may_learn(std::uint32_t left, std::uint32_t right) const {
  const Symbol& a = symbols_[left];
  const Symbol& b = symbols_[right];
  if (settings_.morpheme_boundaries && (a.has_code || b.has_code)) return false;
  if (!a.complete || !b.complete) {
    std::string joined(bytes_of(left));
    joined += bytes_of(right);
    if (!utf8::is_valid(joined)) return false;
    // Only the rest of a character nobody saw often enough gets here; it is
    // never frequent enough to be learned, but would be one character long.
    return settings_.max_token_length == 0 || utf8::count_code_points(joined) <= settings_.max_token_length;
  }
  if (settings_.max_token_length != 0 && std::uint64_t{a.chars} + b.chars > settings_.max_token_length) return false;
  const std::size_t length = std::size_t{a.length} + b.length;
  if (length >= 3 && length <= 5) {
    std::string joined(bytes_of(left));
    joined += bytes_of(right);
    for (const std::string_view special : kSpecialTexts) {
      if (joined == special) return false;
    }
  }
  return true;
}

// Adds or takes `weight` from a pair's count, remembering its count before
// this merge the first time it changes, so that only pairs that grew are
// offered to the heap again (one that shrank is corrected when it surfaces).
void Learner::change(std::uint32_t pair, std::uint64_t weight, bool add) {
  Pair& p = pairs_[pair];
  if (p.touched != merge_number_) {
    p.touched = merge_number_;
    touched_.emplace_back(pair, p.count);
  }
  p.count = add ? p.count + weight : p.count - weight;
}

// The better of two candidates: the higher count; then the pair whose merged
// bytes sort first; then the shorter left part.
bool Learner::better(const HeapEntry& a, const HeapEntry& b) const noexcept {
  if (a.count != b.count) return a.count > b.count;
  const Pair& pa = pairs_[a.pair];
  const Pair& pb = pairs_[b.pair];
  const std::string_view a1 = bytes_of(pa.left), a2 = bytes_of(pa.right);
  const std::string_view b1 = bytes_of(pb.left), b2 = bytes_of(pb.right);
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

void Learner::push(std::uint32_t pair) {
  const Pair& p = pairs_[pair];
  if (!p.allowed || p.count == 0) return;
  heap_.push_back({p.count, pair});
  std::push_heap(heap_.begin(), heap_.end(), [this](const HeapEntry& a, const HeapEntry& b) { return better(b, a); });
}

void Learner::flush_touched() {
  for (const auto& [pair, before] : touched_) {
    if (pairs_[pair].count > before) push(pair);
  }
  touched_.clear();
}

// Every distinct piece as linked nodes, starting from what the base rules
// make of it: each character of the alphabet one symbol, the others as far
// as the rules join their bytes. No base rule joins two characters, so that
// is decided character by character.
Result<void> Learner::build_pieces(const PieceTable& pieces) {
  std::uint64_t total = 0;
  for (const PieceTable::Entry& e : pieces.entries()) total += e.length;
  if (total >= kNil) {
    return std::unexpected(CoreError::tokenizer("the corpus holds more than 4294967294 bytes of distinct pieces"));
  }
  nodes_.reserve(static_cast<std::size_t>(total));
  weights_.reserve(pieces.size());
  first_node_.reserve(pieces.size());
  std::vector<std::uint32_t> symbols;
  for (const PieceTable::Entry& e : pieces.entries()) {
    const std::string_view piece = pieces.piece(e);
    const auto index = static_cast<std::uint32_t>(weights_.size());
    weights_.push_back(e.count);
    first_node_.push_back(static_cast<std::uint32_t>(nodes_.size()));
    symbols.clear();
    for (std::size_t i = 0; i < piece.size();) {
      const utf8::Decoded d = utf8::decode(piece, i);
      std::uint32_t left = static_cast<unsigned char>(piece[i]);
      std::size_t k = 1;
      for (; k < d.len; ++k) {
        const std::uint32_t pair = find_pair(left, static_cast<unsigned char>(piece[i + k]));
        if (pair == kNil || pairs_[pair].rank == kNil) break;
        left = pairs_[pair].result;
      }
      symbols.push_back(left);
      for (; k < d.len; ++k) symbols.push_back(static_cast<unsigned char>(piece[i + k]));
      i += d.len;
    }
    const auto first = static_cast<std::uint32_t>(nodes_.size());
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      const auto at = static_cast<std::uint32_t>(first + k);
      nodes_.push_back({symbols[k], k + 1 < symbols.size() ? at + 1 : kNil, k == 0 ? kNil : at - 1, index});
      if (k > 0) {
        const std::uint32_t pair = pair_of(symbols[k - 1], symbols[k]);
        pairs_[pair].count += e.count;
        occur(pair, at - 1);
      }
    }
    if ((index & 0xFFFF) == 0) {
      progress_.done = index;
      if (!pacer_.report(progress_)) return std::unexpected(stopped());
    }
  }
  piece_stamp_.assign(weights_.size(), kNil);
  return {};
}

// The occurrences of a new rule's pair, merged as encode() merges them: with
// a result that no earlier rule has as a part, merging every occurrence is
// all that changes, leftmost first where they overlap (a pair of equal
// symbols). The neighbours' pairs move to the result.
void Learner::merge_fast(std::uint32_t pair, std::uint32_t result, std::vector<std::uint32_t>& at) {
  const std::uint32_t a = pairs_[pair].left;
  const std::uint32_t b = pairs_[pair].right;
  if (a == b) std::sort(at.begin(), at.end());
  for (const std::uint32_t j : at) {
    Node& left = nodes_[j];
    if (left.symbol != a || left.next == kNil || nodes_[left.next].symbol != b) continue;  // stale or consumed
    const std::uint32_t k = left.next;
    const std::uint64_t w = weights_[left.piece];
    const std::uint32_t p = left.prev;
    const std::uint32_t n = nodes_[k].next;
    if (p != kNil) {
      change(pair_of(nodes_[p].symbol, a), w, false);
      const std::uint32_t grown = pair_of(nodes_[p].symbol, result);
      change(grown, w, true);
      occur(grown, p);
    }
    if (n != kNil) {
      change(pair_of(b, nodes_[n].symbol), w, false);
      const std::uint32_t grown = pair_of(result, nodes_[n].symbol);
      change(grown, w, true);
      occur(grown, j);
      nodes_[n].prev = j;
    }
    change(pair, w, false);
    left.symbol = result;
    left.next = n;
    nodes_[k].symbol = kNil;
  }
}

// The general case: the result is also the part of an earlier rule, which
// may now apply to it and its neighbours before the new rule's next
// occurrence. Each piece that holds the pair continues the rescanning merge
// from its current symbols, with every rule so far.
void Learner::merge_rescanning(std::uint32_t pair, std::vector<std::uint32_t>& at) {
  const std::uint32_t a = pairs_[pair].left;
  const std::uint32_t b = pairs_[pair].right;
  for (const std::uint32_t j : at) {
    const Node& node = nodes_[j];
    if (node.symbol != a || node.next == kNil || nodes_[node.next].symbol != b) continue;  // stale
    const std::uint32_t piece = nodes_[j].piece;
    if (piece_stamp_[piece] == merge_number_) continue;
    piece_stamp_[piece] = merge_number_;
    const std::uint64_t w = weights_[piece];
    for (std::uint32_t i = first_node_[piece]; nodes_[i].next != kNil; i = nodes_[i].next) {
      change(pair_of(nodes_[i].symbol, nodes_[nodes_[i].next].symbol), w, false);
    }
    for (;;) {
      std::uint32_t best = kNil;
      std::uint32_t best_rank = kNil;
      for (std::uint32_t i = first_node_[piece]; nodes_[i].next != kNil; i = nodes_[i].next) {
        const std::uint32_t pr = find_pair(nodes_[i].symbol, nodes_[nodes_[i].next].symbol);
        if (pr != kNil && pairs_[pr].rank < best_rank) {
          best_rank = pairs_[pr].rank;
          best = i;
        }
      }
      if (best == kNil) break;
      const std::uint32_t k = nodes_[best].next;
      nodes_[best].symbol = pairs_[find_pair(nodes_[best].symbol, nodes_[k].symbol)].result;
      nodes_[best].next = nodes_[k].next;
      if (nodes_[k].next != kNil) nodes_[nodes_[k].next].prev = best;
      nodes_[k].symbol = kNil;
    }
    for (std::uint32_t i = first_node_[piece]; nodes_[i].next != kNil; i = nodes_[i].next) {
      const std::uint32_t pr = pair_of(nodes_[i].symbol, nodes_[nodes_[i].next].symbol);
      change(pr, w, true);
      occur(pr, i);
    }
  }
}

void Learner::learn(std::uint32_t pair, TrainedModel& model) {
  const std::uint32_t a = pairs_[pair].left;
  const std::uint32_t b = pairs_[pair].right;
  std::string joined(bytes_of(a));
  joined += bytes_of(b);
  const std::optional<std::uint32_t> known = find_symbol(joined);
  const bool rescan = known.has_value() && symbols_[*known].is_part;
  const std::uint32_t result = known ? *known : intern(joined);
  symbols_[result].has_code = symbols_[a].has_code || symbols_[b].has_code;
  add_rule(a, b, result, model);
  add_token(result, model);  // a result that is a token already adds no entry

  std::vector<std::uint32_t> at;
  positions_.drain(pairs_[pair].positions, [&](std::uint32_t node) { at.push_back(node); });
  if (rescan) {
    merge_rescanning(pair, at);
  } else {
    merge_fast(pair, result, at);
  }
  flush_touched();
  ++merge_number_;
}

Result<TrainedModel> Learner::run(PieceTable& pieces, const MorphemeMap& morpheme_map) {
  TrainedModel model;
  model.morpheme_map = morpheme_map;
  model.distinct_pieces = pieces.size();
  progress_ = {TrainingPhase::Count, 0, pieces.size()};
  if (!pacer_.report(progress_, true)) return std::unexpected(stopped());
  TALVIK_TRY(build_base(pieces, morpheme_map, model));
  TALVIK_TRY(build_pieces(pieces));
  pieces = PieceTable{};
  progress_ = {TrainingPhase::Count, model.distinct_pieces, model.distinct_pieces};
  if (!pacer_.report(progress_, true)) return std::unexpected(stopped());

  const auto heap_order = [this](const HeapEntry& x, const HeapEntry& y) { return better(y, x); };
  heap_.reserve(pairs_.size());
  for (std::uint32_t k = 0; k < pairs_.size(); ++k) {
    if (pairs_[k].allowed && pairs_[k].count > 0) heap_.push_back({pairs_[k].count, k});
  }
  std::make_heap(heap_.begin(), heap_.end(), heap_order);

  progress_ = {TrainingPhase::Merge, model.vocab.size(), settings_.vocab_size};
  model.stop = TrainingStop::NoPairs;
  while (model.vocab.size() < settings_.vocab_size) {
    if ((merge_number_ & 15) == 0 && pacer_.due()) {
      progress_.done = model.vocab.size();
      if (!pacer_.report(progress_)) return std::unexpected(stopped());
    }
    std::optional<std::uint32_t> best;
    while (!heap_.empty()) {
      const HeapEntry top = heap_.front();
      std::pop_heap(heap_.begin(), heap_.end(), heap_order);
      heap_.pop_back();
      const Pair& p = pairs_[top.pair];
      if (!p.allowed || p.count == 0 || top.count < p.count) continue;  // learned, gone, or an older entry
      if (top.count > p.count) {  // it shrank since: offer it at its count now
        push(top.pair);
        continue;
      }
      best = top.pair;
      break;
    }
    if (!best) break;
    if (pairs_[*best].count < min_frequency_) {
      model.stop = TrainingStop::BelowFrequency;
      break;
    }
    learn(*best, model);
  }
  if (model.vocab.size() >= settings_.vocab_size) model.stop = TrainingStop::VocabularyFull;
  progress_.done = model.vocab.size();
  if (!pacer_.report(progress_, true)) return std::unexpected(stopped());

  model.token_counts.assign(model.vocab.size(), 0);
  for (std::size_t piece = 0; piece < weights_.size(); ++piece) {
    for (std::uint32_t i = first_node_[piece]; i != kNil; i = nodes_[i].next) {
      const std::uint32_t token = symbols_[nodes_[i].symbol].token;
      model.token_counts[token == kNoToken ? kUnkId : token] += weights_[piece];
    }
  }
  return model;
}

}  // namespace

Result<TrainedModel> train_bpe(const TrainingCorpus& corpus, const MorphemeMap& morpheme_map,
                               const TrainerSettings& settings, const parallel::ThreadRequest& threads,
                               TrainingHook hook) {
  // The tokenizer encode() runs with this map: its preparation is the one the
  // corpus goes through.
  const TalvikTokenizer preparer({}, {}, morpheme_map);
  Pacer pacer(hook);
  TrainingProgress progress{TrainingPhase::Read, 0, 0};
  for (const std::string& path : corpus.files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) progress.total += static_cast<std::uint64_t>(st.st_size);
  }
  if (!pacer.report(progress, true)) return std::unexpected(stopped());
  PieceCounter counter(preparer, threads, pacer, progress);
  std::uint64_t lines = 0;
  for (const std::string& path : corpus.files) {
    TALVIK_TRY(count_file(path, settings.replace_invalid, counter, pacer, progress, lines));
  }
  if (corpus.texts) {
    std::vector<std::string_view> texts;
    std::vector<std::string_view> batch;
    LineError unused;
    for (;;) {
      texts.clear();
      const TextsReply reply = corpus.texts(texts);
      if (reply == TextsReply::Stop) return std::unexpected(stopped());
      if (reply == TextsReply::End) break;
      batch.clear();
      for (const std::string_view text : texts) {
        progress.done += text.size();
        for_each_line(text, [&](std::string_view line) { batch.push_back(line); });
      }
      lines += batch.size();
      TALVIK_TRY(counter.count(batch, false, false, 0, unused));
    }
  }
  if (!pacer.report(progress, true)) return std::unexpected(stopped());
  PieceTable pieces = counter.combined();
  if (pieces.size() == 0) {
    return std::unexpected(CoreError::tokenizer("the corpus is empty: no line holds any text after normalization"));
  }
  Learner learner(settings, pacer, progress);
  auto model = learner.run(pieces, morpheme_map);
  if (model) model->lines = lines;
  return model;
}

Result<TrainedModel> learn_bpe(std::span<const std::pair<std::string, std::uint64_t>> pieces,
                               const MorphemeMap& morpheme_map, const TrainerSettings& settings, TrainingHook hook) {
  PieceTable table;
  for (const auto& [piece, count] : pieces) {
    if (!piece.empty() && count != 0) table.add(piece, count);
  }
  if (table.size() == 0) return std::unexpected(CoreError::tokenizer("the corpus is empty: no piece holds any text"));
  Pacer pacer(hook);
  TrainingProgress progress;
  Learner learner(settings, pacer, progress);
  return learner.run(table, morpheme_map);
}

}  // namespace talvik
