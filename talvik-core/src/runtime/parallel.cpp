#include "talvik/runtime/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace talvik::parallel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::microseconds(kProgressIntervalMicros);

// Incremented in the child process right after every fork(). A pool created
// under an older generation was inherited from the parent: its helpers do not
// exist here, and its mutex may have been held by one of them when the
// parent forked.
constinit std::atomic<std::uint64_t> g_fork_generation{0};

// One run_chunks() call. It lives on the submitter's stack; helpers touch it
// only between attaching and detaching under the pool's mutex, and the
// submitter returns only when none is attached and none can attach any more.
struct Job {
  Job(const Chunking& chunking, ChunkFn work_fn)
      : chunks(chunking.count()), work(work_fn), done(std::make_unique<std::atomic<bool>[]>(chunks)) {}

  // Whether a helper arriving now would find a chunk to run.
  [[nodiscard]] bool has_unclaimed() const noexcept {
    return !stopped.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < chunks;
  }

  // Claims and runs one chunk; false when none is left or the job has
  // stopped. Each worker overshoots `next` by at most one, so it cannot wrap.
  bool run_one() {
    if (stopped.load(std::memory_order_relaxed)) return false;
    const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
    if (k >= chunks) return false;
    try {
      work(k);
    } catch (...) {
      // A thread being ended (a forced unwind) must unwind on; it carries no
      // exception object, so std::current_exception() is empty for it. (Naming
      // its type in a catch binds a null reference.)
      std::exception_ptr e = std::current_exception();
      if (!e) throw;
      fail(std::move(e));
      return false;
    }
    done[k].store(true, std::memory_order_release);
    return true;
  }

  // The submitter reads `error` only after every helper has detached under
  // the pool's mutex, which orders the write before the read.
  void fail(std::exception_ptr e) noexcept {
    if (!failed.exchange(true, std::memory_order_relaxed)) error = std::move(e);
    stop();
  }

  void stop() noexcept { stopped.store(true, std::memory_order_relaxed); }

  // `finished` advanced over the chunks that have completed since.
  [[nodiscard]] std::size_t advance(std::size_t finished) const noexcept {
    while (finished < chunks && done[finished].load(std::memory_order_acquire)) ++finished;
    return finished;
  }

  const std::size_t chunks;
  const ChunkFn work;
  const std::unique_ptr<std::atomic<bool>[]> done;  // one flag per chunk
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> failed{false};
  std::exception_ptr error;

  // Guarded by the pool's mutex.
  std::condition_variable changed;  // a chunk finished, or a helper left
  std::size_t attached = 0;
  Job* earlier = nullptr;
  Job* later = nullptr;
};

}  // namespace

struct ThreadPool::Impl {
  // Jobs wait in arrival order; idle helpers join the oldest job that still
  // has unclaimed chunks.
  [[nodiscard]] Job* claimable_job() const noexcept {
    for (Job* job = oldest; job != nullptr; job = job->later) {
      if (job->has_unclaimed()) return job;
    }
    return nullptr;
  }

  void enqueue(Job& job) noexcept {
    job.earlier = newest;
    (newest != nullptr ? newest->later : oldest) = &job;
    newest = &job;
  }

  void dequeue(Job& job) noexcept {
    (job.earlier != nullptr ? job.earlier->later : oldest) = job.later;
    (job.later != nullptr ? job.later->earlier : newest) = job.earlier;
  }

  void helper_main() noexcept {
    // Shows up in debuggers and top; failure to name a thread is harmless.
    static_cast<void>(::pthread_setname_np(::pthread_self(), "talvik-worker"));
    std::unique_lock lock(mutex);
    for (;;) {
      Job* job = nullptr;
      work_posted.wait(lock, [&] { return stopping || (job = claimable_job()) != nullptr; });
      if (stopping) return;
      ++job->attached;
      lock.unlock();
      while (job->run_one()) {
        // The submitter may be waiting for exactly this chunk.
        lock.lock();
        job->changed.notify_all();
        lock.unlock();
      }
      lock.lock();
      // Notified under the lock: the submitter may destroy the job as soon
      // as it can see attached == 0.
      if (--job->attached == 0) job->changed.notify_all();
    }
  }

  void stop_and_join() noexcept {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work_posted.notify_all();
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  [[nodiscard]] bool inherited() const noexcept {
    return fork_generation != g_fork_generation.load(std::memory_order_relaxed);
  }

  std::mutex mutex;
  std::condition_variable work_posted;
  Job* oldest = nullptr;
  Job* newest = nullptr;
  bool stopping = false;

  std::size_t workers = 0;  // the helpers plus the submitting thread
  std::vector<std::thread> threads;
  const std::uint64_t fork_generation = g_fork_generation.load(std::memory_order_relaxed);
};

namespace {

// A job offered to a pool's helpers for as long as this lives. On every way
// out, exceptions and a thread being ended included, the job is stopped and
// the submitter waits until no helper touches it any more.
class Offer {
 public:
  Offer(ThreadPool::Impl* impl, Job& job) noexcept : impl_(impl), job_(job) {
    if (impl_ == nullptr) return;
    std::lock_guard lock(impl_->mutex);
    impl_->enqueue(job_);
    // The submitter takes chunks too: wake no more helpers than the others.
    const std::size_t wanted = job_.chunks - 1;
    if (wanted >= impl_->threads.size()) {
      impl_->work_posted.notify_all();
    } else {
      for (std::size_t k = 0; k < wanted; ++k) impl_->work_posted.notify_one();
    }
  }
  Offer(const Offer&) = delete;
  Offer& operator=(const Offer&) = delete;
  ~Offer() { withdraw(); }

  void withdraw() noexcept {
    if (impl_ == nullptr) return;
    job_.stop();
    std::unique_lock lock(impl_->mutex);
    job_.changed.wait(lock, [&] { return job_.attached == 0; });
    impl_->dequeue(job_);
    impl_ = nullptr;
  }

 private:
  ThreadPool::Impl* impl_;
  Job& job_;
};

// The submitter's side of a job: it works chunks like a helper and calls
// `progress` between them; when none is left to claim it waits for the
// helpers' chunks, waking for each one that extends the finished prefix and
// at least every kProgressInterval.
class Submitter {
 public:
  Submitter(Job& job, ProgressFn progress) noexcept : job_(job), progress_(progress) {}

  // False when progress asked to stop.
  bool work_alongside() {
    while (job_.run_one()) {
      if (progress_ && !report(false)) return false;
    }
    return true;
  }

  bool wait_for_helpers(ThreadPool::Impl& impl) {
    std::unique_lock lock(impl.mutex);
    for (;;) {
      const std::size_t before = finished_;
      finished_ = job_.advance(finished_);
      if (finished_ == job_.chunks || job_.stopped.load(std::memory_order_relaxed)) return true;
      if (progress_ && (finished_ > before || due())) {
        lock.unlock();
        const bool go_on = report(true);
        lock.lock();
        if (!go_on) return false;
        continue;
      }
      const std::size_t awaited = finished_;
      const auto news = [&] {
        return job_.done[awaited].load(std::memory_order_acquire) || job_.stopped.load(std::memory_order_relaxed);
      };
      if (progress_) {
        job_.changed.wait_until(lock, last_report_ + kProgressInterval, news);
      } else {
        job_.changed.wait(lock, news);
      }
    }
  }

 private:
  [[nodiscard]] bool due() const noexcept { return Clock::now() - last_report_ >= kProgressInterval; }

  // Calls progress when the finished prefix has grown or the interval has
  // passed (always, when `now`), never with every chunk finished: that last
  // call is made once the helpers have let go of the job.
  bool report(bool now) {
    const std::size_t before = finished_;
    finished_ = job_.advance(finished_);
    if (finished_ == job_.chunks || !(now || finished_ > before || due())) return true;
    const bool go_on = progress_(finished_);
    last_report_ = Clock::now();
    if (!go_on) job_.stop();
    return go_on;
  }

  Job& job_;
  const ProgressFn progress_;
  std::size_t finished_ = 0;
  Clock::time_point last_report_ = Clock::now();
};

}  // namespace

ThreadPool::ThreadPool(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

std::unique_ptr<ThreadPool> ThreadPool::create(std::size_t workers) {
  if (workers == 0) throw PoolFailure("a thread pool needs at least one worker");
  workers = std::min(workers, kMaxWorkers);
  const std::size_t helpers = workers - 1;
  std::unique_ptr<ThreadPool> pool;
  try {
    pool.reset(new ThreadPool(std::make_unique<Impl>()));
    pool->impl_->workers = workers;
    pool->impl_->threads.reserve(helpers);
  } catch (const std::exception& e) {
    throw PoolFailure(std::string("cannot allocate the thread pool: ") + e.what());
  }
  Impl* impl = pool->impl_.get();
  for (std::size_t k = 0; k < helpers; ++k) {
    try {
      impl->threads.emplace_back([impl] { impl->helper_main(); });
    } catch (const std::exception& e) {
      pool.reset();  // stops and joins the helpers started so far
      throw PoolFailure("cannot start worker thread " + std::to_string(k + 1) + " of " + std::to_string(helpers) +
                        ": " + e.what());
    }
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  if (impl_->inherited()) {
    // Inherited across fork(): joining would wait forever for threads that do
    // not exist here, and destroying a condition variable that still records
    // the parent's waiters can block. Leaking is the only safe choice.
    static_cast<void>(impl_.release());
    return;
  }
  impl_->stop_and_join();
}

std::size_t ThreadPool::worker_count() const noexcept { return impl_->workers; }

Outcome ThreadPool::run_chunks(const Chunking& chunking, ChunkFn work, ProgressFn progress) {
  Job job(chunking, work);
  // Helpers only where they exist and have something to take: the submitter
  // alone runs a job of one chunk, and every job on an inherited pool, whose
  // mutex must not be touched.
  Impl* const helpers = impl_->threads.empty() || impl_->inherited() || job.chunks < 2 ? nullptr : impl_.get();
  Offer offer(helpers, job);
  Submitter submitter(job, progress);
  bool go_on = submitter.work_alongside();
  if (go_on && helpers != nullptr) go_on = submitter.wait_for_helpers(*helpers);
  offer.withdraw();
  if (job.error) std::rethrow_exception(job.error);
  if (!go_on) return Outcome::Stopped;
  if (progress && !progress(job.chunks)) return Outcome::Stopped;
  return Outcome::Finished;
}

// ---- chunking -----------------------------------------------------------------

Chunking chunking_for(std::size_t items, std::size_t workers) noexcept {
  workers = std::clamp<std::size_t>(workers, 1, kMaxWorkers);
  return {items, std::clamp<std::size_t>(items / (workers * 8), 1, 1024)};
}

std::size_t requested_workers(const ThreadRequest& request) noexcept {
  const std::size_t default_workers = std::clamp<std::size_t>(request.default_workers, 1, kMaxWorkers);
  if (!request.num_threads || *request.num_threads == 0) return default_workers;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*request.num_threads, kMaxWorkers));
}

namespace {

// The workers worth having for a job: one per chunk at most, at least one.
[[nodiscard]] std::size_t useful_workers(std::size_t workers, std::size_t chunks) noexcept {
  return std::clamp<std::size_t>(chunks, 1, workers);
}

}  // namespace

Chunking chunking_for(const ThreadRequest& request, std::size_t items) noexcept {
  return chunking_for(items, requested_workers(request));
}

Chunking chunking_for(const ThreadRequest& request, std::size_t items, std::size_t units) noexcept {
  Chunking chunking = chunking_for(request, items);
  if (units > 0) {
    const std::size_t per_item = std::max<std::size_t>(1, units / items);
    chunking.size = std::clamp<std::size_t>(kUnitsPerChunk / per_item, 1, chunking.size);
  }
  return chunking;
}

// ---- environment ------------------------------------------------------------

std::optional<std::size_t> parse_worker_count(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value == 0) return std::nullopt;
  return static_cast<std::size_t>(std::min<std::uint64_t>(value, kMaxWorkers));
}

std::size_t available_processors() noexcept {
  // A cpu_set_t holds 1024 CPUs; the kernel refuses (EINVAL) a mask shorter
  // than its own, so grow until it fits.
  constexpr std::size_t kMaxSets = 1024;
  try {
    std::vector<cpu_set_t> sets(1);
    for (;;) {
      const std::size_t bytes = sets.size() * sizeof(cpu_set_t);
      if (::sched_getaffinity(0, bytes, sets.data()) == 0) {
        return static_cast<std::size_t>(CPU_COUNT_S(bytes, sets.data()));
      }
      if (errno != EINVAL || sets.size() >= kMaxSets) return 0;
      sets.resize(sets.size() * 2);
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

std::size_t default_worker_count() noexcept {
  if (const char* value = std::getenv(kWorkerCountVariable)) {
    if (const auto count = parse_worker_count(value)) return *count;
  }
  const std::size_t processors = available_processors();
  return processors == 0 ? 1 : std::min(processors, kMaxWorkers);
}

// ---- the shared pool and the parked pools ---------------------------------------

namespace {

// Guards the shared pool's creation and the parked pools. Fixed storage only:
// nothing here may need a guard of its own that a fork could leave locked.
constinit std::mutex g_pools_mutex;
constinit std::atomic<ThreadPool*> g_shared_pool{nullptr};

constexpr std::size_t kMaxParkedPools = 8;
// Idle helpers are cheap (a reserved stack, a condition variable wait), but
// not free: beyond this many the least recently used pools are stopped.
constexpr std::size_t kMinParkedHelperLimit = 16;
constexpr std::size_t kParkedHelpersPerProcessor = 4;
constinit std::array<ThreadPool*, kMaxParkedPools> g_parked{};  // most recently used first
constinit std::size_t g_parked_count = 0;

// Pools a child inherited, kept reachable so that leak checkers accept them.
constinit std::array<ThreadPool*, kMaxParkedPools + 1> g_inherited{};

// The mutex is held across fork() so that the child never inherits it locked
// by a thread that does not exist there.
void lock_before_fork() noexcept { g_pools_mutex.lock(); }

void unlock_in_parent() noexcept { g_pools_mutex.unlock(); }

// The child runs on the forking thread alone. The parent's pools, with any
// job another thread had in flight, cannot be used or destroyed here (no
// helpers, possibly a locked mutex), so they are dropped without being
// touched and the next use builds fresh ones.
void reset_in_child() noexcept {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  g_inherited.fill(nullptr);
  g_inherited[0] = g_shared_pool.exchange(nullptr, std::memory_order_relaxed);
  for (std::size_t k = 0; k < g_parked_count; ++k) g_inherited[k + 1] = std::exchange(g_parked[k], nullptr);
  g_parked_count = 0;
  g_pools_mutex.unlock();
}

// Registered while the library is loaded, before any pool can exist; lazy
// registration would need a guard that a fork could leave locked.
[[maybe_unused]] const int g_fork_handlers = ::pthread_atfork(&lock_before_fork, &unlock_in_parent, &reset_in_child);

[[nodiscard]] std::size_t parked_helpers() noexcept {
  std::size_t helpers = 0;
  for (std::size_t k = 0; k < g_parked_count; ++k) helpers += g_parked[k]->worker_count() - 1;
  return helpers;
}

// Found once: asking the kernel on every call would cost more than parking.
[[nodiscard]] std::size_t parked_helper_limit() noexcept {
  static constinit std::atomic<std::size_t> limit{0};
  std::size_t found = limit.load(std::memory_order_relaxed);
  if (found == 0) {
    found = std::max(kMinParkedHelperLimit, kParkedHelpersPerProcessor * available_processors());
    limit.store(found, std::memory_order_relaxed);
  }
  return found;
}

// Keeps a pool for a later call; stops the pools that no longer fit.
void park(std::unique_ptr<ThreadPool> pool) noexcept {
  const std::size_t helper_limit = parked_helper_limit();
  std::array<ThreadPool*, kMaxParkedPools + 1> stopped{};
  std::size_t stopped_count = 0;
  {
    std::lock_guard lock(g_pools_mutex);
    if (g_parked_count == kMaxParkedPools) stopped[stopped_count++] = g_parked[--g_parked_count];
    for (std::size_t k = g_parked_count; k > 0; --k) g_parked[k] = g_parked[k - 1];
    g_parked[0] = pool.release();
    ++g_parked_count;
    while (g_parked_count > 0 && parked_helpers() > helper_limit) {
      stopped[stopped_count++] = std::exchange(g_parked[--g_parked_count], nullptr);
    }
  }
  // Joined outside the lock: their helpers are idle and leave at once.
  for (std::size_t k = 0; k < stopped_count; ++k) delete stopped[k];
}

// Parks the pool of one call on every way out of it.
struct ParkOnExit {
  std::unique_ptr<ThreadPool> pool;
  ~ParkOnExit() { park(std::move(pool)); }
};

}  // namespace

ThreadPool& shared_pool(std::size_t workers) {
  if (ThreadPool* pool = g_shared_pool.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(g_pools_mutex);
  if (ThreadPool* pool = g_shared_pool.load(std::memory_order_acquire)) return *pool;
  workers = std::clamp<std::size_t>(workers, 1, kMaxWorkers);
  std::unique_ptr<ThreadPool> made;
  try {
    made = ThreadPool::create(workers);
  } catch (const PoolFailure& e) {
    throw PoolFailure("Thread pool construction failed: shared pool of " + std::to_string(workers) +
                      " workers: " + e.what());
  }
  // Never destroyed. Its helpers stay parked on a condition variable until
  // the process ends, which is harmless, whereas destroying it during static
  // destruction could join helpers still serving another thread's batch.
  ThreadPool* pool = made.release();
  g_shared_pool.store(pool, std::memory_order_release);
  return *pool;
}

std::unique_ptr<ThreadPool> parked_or_new(std::size_t workers) {
  {
    std::lock_guard lock(g_pools_mutex);
    for (std::size_t k = 0; k < g_parked_count; ++k) {
      if (g_parked[k]->worker_count() != workers) continue;
      std::unique_ptr<ThreadPool> pool(g_parked[k]);
      for (std::size_t j = k + 1; j < g_parked_count; ++j) g_parked[j - 1] = g_parked[j];
      g_parked[--g_parked_count] = nullptr;
      return pool;
    }
  }
  return ThreadPool::create(workers);
}

// ---- one batch ------------------------------------------------------------------

Outcome run(const ThreadRequest& request, const Chunking& chunking, ChunkFn work, ProgressFn progress,
            PoolFactory make_pool) {
  if (!request.num_threads) return shared_pool(request.default_workers).run_chunks(chunking, work, progress);

  const std::size_t chunks = chunking.count();
  const std::size_t requested = useful_workers(requested_workers(request), chunks);
  std::unique_ptr<ThreadPool> pool;
  try {
    pool = make_pool(requested);
  } catch (const PoolFailure& refused) {
    const std::size_t fallback =
        useful_workers(std::clamp<std::size_t>(request.default_workers, 1, kMaxWorkers), chunks);
    try {
      pool = make_pool(fallback);
    } catch (const PoolFailure& also_refused) {
      throw PoolFailure("Thread pool construction failed: " + std::to_string(requested) + " workers: " +
                        refused.what() + "; fallback to " + std::to_string(fallback) +
                        " workers: " + also_refused.what());
    }
  }
  // Every way out of run_chunks() leaves the pool idle, ready for a later call.
  const ParkOnExit parked{std::move(pool)};
  return parked.pool->run_chunks(chunking, work, progress);
}

}  // namespace talvik::parallel
