#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The thread pool behind the parallel batch operations. A job is cut into
// chunks that workers claim from an atomic counter; the thread that submits a
// job works on it too, and between its chunks it learns which leading chunks
// are finished, so it can consume results while the rest are still being
// made, or stop the job. Nothing here knows of Python.
namespace talvik::parallel {

// No pool, the shared one included, has more workers than this.
inline constexpr std::size_t kMaxWorkers = 65535;

// The environment variable that overrides the default worker count.
inline constexpr const char* kWorkerCountVariable = "TESSARLINE_NUM_THREADS";

// A worker count as written in the environment override: a positive decimal
// integer, surrounding white space allowed, capped at kMaxWorkers. Zero, signs,
// other characters and values too large to represent give nullopt.
[[nodiscard]] std::optional<std::size_t> parse_worker_count(std::string_view text) noexcept;

// The processors this process may run on (its affinity mask); 0 when unknown.
[[nodiscard]] std::size_t available_processors() noexcept;

// The override when set and valid, else the available processors, else 1;
// capped at kMaxWorkers. Read afresh on every call. It reads the environment,
// which another thread may be changing, so call it only where such changes
// are excluded (in the binding: with the interpreter lock held). Nothing in
// this module calls it.
[[nodiscard]] std::size_t default_worker_count() noexcept;

// A batch's thread-count request together with the default worker count it
// may fall back on, resolved by the caller beforehand.
struct ThreadRequest {
  std::optional<std::uint64_t> num_threads;  // none: the shared pool
  std::size_t default_workers = 1;           // the shared pool's size when first built, a request of 0, the fallback
};

// The workers a request asks for, before they are matched to the work: the
// thread count when given (0: default_workers; capped at kMaxWorkers), else
// default_workers.
[[nodiscard]] std::size_t requested_workers(const ThreadRequest& request) noexcept;

// A pool that cannot be had: the OS refuses a thread, or memory runs out
// while the pool is set up. What the caller does about it is what it does
// about any other failure that no operation expects (a worker's exception
// included): the batch fails as a whole, and the binding reports it as an
// internal failure. So it is thrown, not returned; its message says what was
// refused.
class PoolFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A non-owning reference to a callable. It is only valid while the callable
// lives, which a blocking call passing a temporary lambda guarantees. An empty
// reference is allowed where a parameter says so.
template <class Signature>
class FnRef;

template <class R, class... Args>
class FnRef<R(Args...)> {
 public:
  FnRef() noexcept = default;

  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, FnRef> && std::is_object_v<std::remove_reference_t<F>> &&
             std::is_invocable_r_v<R, std::remove_reference_t<F>&, Args...>)
  FnRef(F&& fn) noexcept  // NOLINT(google-explicit-constructor): lambdas convert at the call site
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_(&call<std::remove_reference_t<F>>) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }
  explicit operator bool() const noexcept { return call_ != nullptr; }

 private:
  template <class F>
  static R call(void* object, Args... args) {
    return (*static_cast<F*>(object))(std::forward<Args>(args)...);
  }

  void* object_ = nullptr;
  R (*call_)(void*, Args...) = nullptr;
};

// How a job of `items` items is cut: chunks of `size` items, the last one
// possibly shorter. Chunk k covers [begin(k), end(k)).
struct Chunking {
  std::size_t items = 0;
  std::size_t size = 1;

  [[nodiscard]] std::size_t count() const noexcept { return items / size + (items % size != 0 ? 1 : 0); }
  [[nodiscard]] std::size_t begin(std::size_t chunk) const noexcept { return chunk * size; }
  [[nodiscard]] std::size_t end(std::size_t chunk) const noexcept { return std::min(items, (chunk + 1) * size); }
};

// About eight chunks per worker balances uneven items without making the
// shared counter hot; at most 1024 items a chunk keeps the calling thread's
// turns (results, signals) a few milliseconds apart on ordinary texts.
[[nodiscard]] Chunking chunking_for(std::size_t items, std::size_t workers) noexcept;

// The chunking a batch with this request gets: by the size of the pool that
// run() will use for it.
[[nodiscard]] Chunking chunking_for(const ThreadRequest& request, std::size_t items) noexcept;

// The calling thread takes results and lets signal handlers run between its
// chunks, so a chunk of long items is cut short: at most about this many
// units of work (characters of text, ids), a few milliseconds.
inline constexpr std::size_t kUnitsPerChunk = std::size_t{1} << 17;

// The same for items that hold `units` units of work in all.
[[nodiscard]] Chunking chunking_for(const ThreadRequest& request, std::size_t items, std::size_t units) noexcept;

// work(k) runs chunk k; any worker may call it, several at once.
using ChunkFn = FnRef<void(std::size_t chunk)>;

// Called on the submitting thread only; `finished` is the number of leading
// chunks that are complete and that no worker touches any more. Returning
// false stops the job.
using ProgressFn = FnRef<bool(std::size_t finished)>;

enum class Outcome : std::uint8_t {
  Finished,  // every chunk ran
  Stopped,   // progress returned false; some chunks never ran
};

// The longest the submitting thread goes without calling progress while it
// waits for other workers; between its own chunks it calls it at the latest
// after its current chunk.
inline constexpr std::int64_t kProgressIntervalMicros = 4000;

// A fixed set of workers: the thread that submits a job plus helper threads.
// Any number of threads may submit jobs at the same time: helpers serve jobs
// first come, first served, and one that finds no unclaimed chunk left in the
// oldest job moves on to the next one. A submitter always works on its own job,
// so a job completes even when every helper is busy elsewhere (or when a job
// is submitted from inside another one).
class ThreadPool {
 public:
  // A pool of `workers` workers (capped at kMaxWorkers): workers - 1 helper
  // threads, since each submitting thread is a worker itself. When the OS
  // refuses a thread, the threads already started are stopped and joined
  // before PoolFailure is thrown.
  [[nodiscard]] static std::unique_ptr<ThreadPool> create(std::size_t workers);

  // Stops and joins the helpers. No job may be running.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Workers, the submitting thread included.
  [[nodiscard]] std::size_t worker_count() const noexcept;

  // Runs work(k) at most once for every chunk k of `chunking`, on the helpers
  // and on the calling thread. When `progress` is given, the calling thread
  // calls it while the job runs (between its own chunks, and at least every
  // kProgressIntervalMicros while it waits for helpers) with fewer than all
  // chunks finished, and, once every chunk has run and no helper touches the
  // job, exactly once more with all of them: progress(chunking.count()).
  // A false return stops the job: no chunk is handed out any more, the chunks
  // in flight finish, and the result is Stopped. The first exception thrown by
  // work stops the job the same way and is rethrown here once no helper
  // touches the job any more, as is one thrown by progress; the pool stays
  // usable. In a child process on a pool inherited across fork() (its helpers
  // do not exist there) the calling thread runs the whole job.
  Outcome run_chunks(const Chunking& chunking, ChunkFn work, ProgressFn progress = {});

  struct Impl;  // opaque outside parallel.cpp

 private:

  explicit ThreadPool(std::unique_ptr<Impl> impl) noexcept;

  std::unique_ptr<Impl> impl_;
};

// The process-wide pool, created on first use with `workers` workers (at
// least 1) and never destroyed; later calls ignore the argument. In a child
// process after fork() the first use creates a fresh pool. PoolFailure means
// its creation failed; a later call tries again.
[[nodiscard]] ThreadPool& shared_pool(std::size_t workers);

// How a pool for one call is obtained (throwing PoolFailure when it cannot
// be); a parameter so that tests can make construction fail.
using PoolFactory = std::unique_ptr<ThreadPool> (*)(std::size_t workers);

// A pool of `workers` workers: one parked by an earlier call when there is
// one of that size, else a new one. run() parks every pool it used for one
// call, so repeated calls with the same thread count start no threads. A few
// pools are kept parked (their helpers wait idle on a condition variable);
// beyond that the least recently used are stopped.
[[nodiscard]] std::unique_ptr<ThreadPool> parked_or_new(std::size_t workers);

// One parallel batch, run_chunks() on a pool chosen by the request. Without a
// thread count the shared pool runs it. A count of 0 means
// request.default_workers, one above kMaxWorkers means kMaxWorkers; the call
// gets a pool of that size to itself, or, when that cannot be had, one of
// request.default_workers (also when there are no items). Either pool gets no
// more workers than the job has chunks (at least one), since the others could
// only wait. PoolFailure means no pool could be had, its message naming both
// attempts; exceptions from the job pass through as run_chunks() says.
[[nodiscard]] Outcome run(const ThreadRequest& request, const Chunking& chunking, ChunkFn work,
                          ProgressFn progress = {}, PoolFactory make_pool = &parked_or_new);

// ---- batches whose results are taken in order ---------------------------------

// What a sink does with the finished chunks it is offered.
enum class SinkReply : std::uint8_t {
  Took,   // consumed them all: their memory may serve later chunks
  Later,  // offer them again, with any that finish meanwhile
  Stop,   // stop the job
};

// run() of a job whose chunks each fill a Chunk of results, handed to `sink`
// on the calling thread in chunk order while later chunks are still running:
// sink(ready, last) sees the finished chunks it has not taken yet. Its last
// call has `last` set, comes after every chunk has finished, and must take
// or stop. Chunk must have `void clear() noexcept`, which empties it keeping
// its memory: the memory of taken chunks serves later ones, since fresh
// memory for each would cost page faults and copies as it grows.
template <class Chunk>
using ChunkSinkFor = FnRef<SinkReply(std::span<const Chunk> ready, bool last)>;

template <class Chunk, class Fill>
[[nodiscard]] Outcome run_in_order(const ThreadRequest& request, const Chunking& chunking, Fill&& fill,
                                   ChunkSinkFor<Chunk> sink) {
  std::vector<Chunk> chunks(chunking.count());
  std::mutex spare_mutex;
  std::vector<Chunk> spares;
  constexpr std::size_t kMaxSpares = 4;
  const auto work = [&](std::size_t k) {
    Chunk& chunk = chunks[k];
    {
      const std::lock_guard lock(spare_mutex);
      if (!spares.empty()) {
        chunk = std::move(spares.back());
        spares.pop_back();
      }
    }
    fill(k, chunk);
  };
  std::size_t taken = 0;
  const auto progress = [&](std::size_t finished) {
    const std::span<const Chunk> ready(chunks.data() + taken, finished - taken);
    const SinkReply reply = sink(ready, finished == chunks.size());
    if (reply == SinkReply::Later) return true;
    for (; taken < finished; ++taken) {
      Chunk done = std::exchange(chunks[taken], Chunk{});
      done.clear();
      const std::lock_guard lock(spare_mutex);
      if (spares.size() < kMaxSpares) spares.push_back(std::move(done));
    }
    return reply == SinkReply::Took;
  };
  return run(request, chunking, work, progress);
}

}  // namespace talvik::parallel
