#include "talvik/tokenizer/trainer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "files/fd.hpp"
#include "talvik/runtime/open_table.hpp"
#include "talvik/text/utf8.hpp"
#include "tokenizer/training.hpp"

namespace talvik {

namespace {

using training::kHookInterval;
using training::Pacer;
using training::PieceTable;
using training::stopped;

// Files are read in blocks of this size (a longer line grows the block).
constexpr std::size_t kReadBlock = std::size_t{8} << 20;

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

// The prepared line cut before every space: a piece is an optional leading
// space and what follows up to the next space. Each piece goes to the table
// of its part.
void count_pieces(std::string_view bytes, std::vector<PieceTable>& tables) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    const void* space = start + 1 < bytes.size() ? std::memchr(bytes.data() + start + 1, ' ', bytes.size() - start - 1)
                                                 : nullptr;
    const std::size_t end =
        space == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(space) - bytes.data());
    const std::string_view piece = bytes.substr(start, end - start);
    const std::uint64_t hash = hash_text(piece);
    tables[training::part_of(hash, tables.size())].add(piece, 1, hash);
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

// Counts the pieces of lines on the pool. Every worker counts into tables
// of its own, one per part of the pieces (taken from a free list, so there
// are never more sets than workers at once); the learner adds up each part's
// tables, so the totals do not depend on which worker saw which line.
class PieceCounter {
 public:
  PieceCounter(const TalvikTokenizer& preparer, const parallel::ThreadRequest& threads, std::size_t parts,
               Pacer& pacer, TrainingProgress& progress) noexcept
      : preparer_(preparer), threads_(threads), parts_(parts), pacer_(pacer), progress_(progress) {}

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
      std::vector<PieceTable>& tables = *lease.tables;
      for (std::size_t k = chunking.begin(chunk); k < chunking.end(chunk); ++k) {
        const std::string_view line = lines[k];
        if (check && !utf8::is_valid(line)) {
          if (replace) {
            count_pieces(preparer_.prepare(utf8::to_valid_lossy(std::string(line))), tables);
            continue;
          }
          const std::size_t at = first_invalid_byte(line);
          const std::lock_guard lock(error_mutex);
          if (first_line + k < error.line) {
            error = {first_line + k, static_cast<std::uint8_t>(line[at]), at + 1};
          }
          return;
        }
        count_pieces(preparer_.prepare(line), tables);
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

  // The counts so far, [worker][part]; the counter is empty after.
  [[nodiscard]] training::PartedPieces take_counts() {
    training::PartedPieces counts;
    counts.reserve(tables_.size());
    for (const auto& tables : tables_) counts.push_back(std::move(*tables));
    tables_.clear();
    free_.clear();
    return counts;
  }

 private:
  // A set of tables for one chunk, given back when the chunk ends, however it ends.
  struct Lease {
    explicit Lease(PieceCounter& owner) : counter(owner), tables(owner.take()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { counter.give(tables); }
    PieceCounter& counter;
    std::vector<PieceTable>* tables;
  };

  std::vector<PieceTable>* take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) {
      tables_.push_back(std::make_unique<std::vector<PieceTable>>(parts_));
      return tables_.back().get();
    }
    std::vector<PieceTable>* tables = free_.back();
    free_.pop_back();
    return tables;
  }

  void give(std::vector<PieceTable>* tables) {
    const std::lock_guard lock(mutex_);
    free_.push_back(tables);
  }

  const TalvikTokenizer& preparer_;
  const parallel::ThreadRequest& threads_;
  const std::size_t parts_;
  Pacer& pacer_;
  TrainingProgress& progress_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::vector<PieceTable>>> tables_;
  std::vector<std::vector<PieceTable>*> free_;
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
  const std::size_t parts = training::parts_for(threads);
  PieceCounter counter(preparer, threads, parts, pacer, progress);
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
  training::PartedPieces counts = counter.take_counts();
  auto model = training::learn(counts, parts, morpheme_map, settings, &threads, pacer);
  if (model) model->lines = lines;
  return model;
}

Result<TrainedModel> learn_bpe(std::span<const std::pair<std::string, std::uint64_t>> pieces,
                               const MorphemeMap& morpheme_map, const TrainerSettings& settings, TrainingHook hook) {
  training::PartedPieces counts(1, std::vector<PieceTable>(1));
  for (const auto& [piece, count] : pieces) {
    if (!piece.empty() && count != 0) counts[0][0].add(piece, count, hash_text(piece));
  }
  if (counts[0][0].size() == 0) {
    return std::unexpected(CoreError::tokenizer("the corpus is empty: no piece holds any text"));
  }
  Pacer pacer(hook);
  return training::learn(counts, 1, morpheme_map, settings, nullptr, pacer);
}

}  // namespace talvik
