#include "talvik/runtime/parallel.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace par = talvik::parallel;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::unique_ptr<par::ThreadPool> make_pool(std::size_t workers) {
  try {
    return par::ThreadPool::create(workers);
  } catch (const par::PoolFailure& e) {
    ADD_FAILURE() << e.what();
    return nullptr;
  }
}

// The message of the PoolFailure that `body` throws, or "" when it throws none.
template <class Body>
std::string pool_failure_of(Body&& body) {
  try {
    static_cast<void>(body());
  } catch (const par::PoolFailure& e) {
    return e.what();
  }
  return "";
}

// Runs `body` in a forked child and returns its exit status, or -1 when the
// child did not exit normally. A child that is still running after ten
// seconds is hung: it is killed and reported as such.
int exit_status_of_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  for (int waited_ms = 0; waited_ms < 10'000; waited_ms += 10) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ADD_FAILURE() << "child process hung";
  return -1;
}

// Runs fn(i) for every i in [0, n), cut into chunks as a batch would be.
par::Outcome for_each_index(par::ThreadPool& pool, std::size_t n, const std::function<void(std::size_t)>& fn) {
  const par::Chunking chunking = par::chunking_for(n, pool.worker_count());
  return pool.run_chunks(chunking, [&](std::size_t k) {
    for (std::size_t i = chunking.begin(k); i < chunking.end(k); ++i) fn(i);
  });
}

par::Outcome run_indices(const par::ThreadRequest& request, std::size_t n, const std::function<void(std::size_t)>& fn,
                         par::PoolFactory make_pool = &par::parked_or_new) {
  const par::Chunking chunking = par::chunking_for(request, n);
  return par::run(
      request, chunking,
      [&](std::size_t k) {
        for (std::size_t i = chunking.begin(k); i < chunking.end(k); ++i) fn(i);
      },
      {}, make_pool);
}

// ---- jobs on one pool ------------------------------------------------------------

TEST(Chunking, CoversEveryItemOnceInOrder) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {7, 2}, {1000, 2}, {100'003, 9}, {5, 65535}};
  for (const auto& [items, workers] : cases) {
    const par::Chunking c = par::chunking_for(items, workers);
    EXPECT_GE(c.size, 1u);
    EXPECT_LE(c.size, 1024u);
    std::size_t covered = 0;
    for (std::size_t k = 0; k < c.count(); ++k) {
      ASSERT_EQ(c.begin(k), covered);
      ASSERT_GT(c.end(k), c.begin(k));
      covered = c.end(k);
    }
    EXPECT_EQ(covered, items) << items << " items, " << workers << " workers";
  }
}

// Every chunk runs once; progress sees a growing finished prefix whose chunks
// are all complete, never all of them until the one last call.
TEST(ThreadPool, EveryChunkRunsOnceAndProgressSeesFinishedPrefixes) {
  const std::size_t worker_counts[] = {1, 2, 9};
  const std::size_t sizes[] = {0, 1, 5, 1000, 100'003};
  for (const std::size_t workers : worker_counts) {
    auto pool = make_pool(workers);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->worker_count(), workers);
    for (const std::size_t n : sizes) {
      const par::Chunking chunking{n, 7};
      std::vector<std::atomic<int>> runs(chunking.count());
      std::vector<std::size_t> calls;
      bool prefix_complete = true;
      const auto outcome = pool->run_chunks(
          chunking, [&](std::size_t k) { runs[k].fetch_add(1, std::memory_order_relaxed); },
          [&](std::size_t finished) {
            for (std::size_t k = 0; k < finished; ++k) prefix_complete &= runs[k].load() == 1;
            calls.push_back(finished);
            return true;
          });
      EXPECT_EQ(outcome, par::Outcome::Finished);
      for (std::size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k].load(), 1) << workers << " " << n << " " << k;
      EXPECT_TRUE(prefix_complete);
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), chunking.count());
      for (std::size_t c = 0; c + 1 < calls.size(); ++c) {
        EXPECT_LT(calls[c], chunking.count());
        if (c > 0) {
          EXPECT_LE(calls[c - 1], calls[c]);
        }
      }
    }
  }
}

// The submitting thread is one of the workers: a pool of one has no helper
// threads, and in a larger pool the submitter runs chunks too.
TEST(ThreadPool, TheSubmitterWorksOnItsJob) {
  const auto caller = std::this_thread::get_id();
  for (const std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
    auto pool = make_pool(workers);
    ASSERT_NE(pool, nullptr);
    std::mutex mutex;
    std::condition_variable caller_arrived;
    std::set<std::thread::id> seen;
    // A helper's chunk waits (a bounded time) until the submitter has taken a
    // chunk of its own, so however the threads are scheduled the helpers
    // cannot finish the job alone: the test fails only if the submitter never
    // works.
    pool->run_chunks(par::Chunking{200, 1}, [&](std::size_t) {
      std::unique_lock lock(mutex);
      seen.insert(std::this_thread::get_id());
      if (std::this_thread::get_id() == caller) {
        caller_arrived.notify_all();
      } else {
        caller_arrived.wait_for(lock, std::chrono::seconds(5), [&] { return seen.contains(caller); });
      }
    });
    EXPECT_TRUE(seen.contains(caller)) << workers;
    EXPECT_LE(seen.size(), workers);
    if (workers == 1) {
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

// Item 0 blocks until the last item has run. That only finishes when other
// workers keep claiming chunks while one is stuck, which is what balances
// uneven items.
TEST(ThreadPool, OtherWorkersClaimTheRestWhileOneItemIsSlow) {
  auto pool = make_pool(3);
  ASSERT_NE(pool, nullptr);
  constexpr std::size_t kItems = 5000;
  std::vector<std::atomic<int>> runs(kItems);
  std::mutex mutex;
  std::condition_variable last_done;
  bool last_ran = false;
  bool gave_up = false;
  for_each_index(*pool, kItems, [&](std::size_t i) {
    runs[i].fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mutex);
    if (i == kItems - 1) {
      last_ran = true;
      last_done.notify_all();
    } else if (i == 0) {
      gave_up = !last_done.wait_for(lock, std::chrono::seconds(10), [&] { return last_ran; });
    }
  });
  EXPECT_FALSE(gave_up) << "no other worker reached the last item while item 0 was running";
  for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

// A helper's chunk blocks until the submitter, with nothing left to claim,
// has reported progress several times: it must keep calling while it waits.
TEST(ThreadPool, AWaitingSubmitterKeepsReporting) {
  auto pool = make_pool(2);
  ASSERT_NE(pool, nullptr);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> reports{0};
  std::atomic<bool> helper_waited{false};
  std::atomic<bool> released_by_reports{false};
  const auto outcome = pool->run_chunks(
      par::Chunking{60, 1},
      [&](std::size_t) {
        if (std::this_thread::get_id() == caller) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return;
        }
        if (helper_waited.exchange(true)) return;
        const int start = reports.load();
        for (int ms = 0; ms < 10'000; ++ms) {
          if (reports.load() >= start + 3) {
            released_by_reports = true;
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      [&](std::size_t) {
        reports.fetch_add(1);
        return true;
      });
  EXPECT_EQ(outcome, par::Outcome::Finished);
  ASSERT_TRUE(helper_waited.load()) << "the helper never took a chunk";
  EXPECT_TRUE(released_by_reports.load());
}

// A false progress stops the job: no chunk starts afterwards, chunks in
// flight finish, there is no last call, and the pool serves the next job.
TEST(ThreadPool, FalseProgressStopsTheJob) {
  for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    auto pool = make_pool(workers);
    ASSERT_NE(pool, nullptr);
    constexpr std::size_t kChunks = 10'000;
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> started_after_stop{0};
    std::atomic<std::size_t> running{0};
    std::atomic<bool> stopped{false};
    std::size_t in_flight_at_stop = 0;
    int calls = 0;
    const auto outcome = pool->run_chunks(
        par::Chunking{kChunks, 1},
        [&](std::size_t) {
          running.fetch_add(1);
          if (stopped.load()) started_after_stop.fetch_add(1);
          started.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          running.fetch_sub(1);
        },
        [&](std::size_t finished) {
          ++calls;
          EXPECT_LT(finished, kChunks);
          if (started.load() < 20) return true;
          stopped = true;
          in_flight_at_stop = running.load();
          return false;
        });
    EXPECT_EQ(outcome, par::Outcome::Stopped);
    EXPECT_LT(started.load(), kChunks);
    // A helper may have claimed a chunk just before the stop and be about to start it.
    EXPECT_LE(started_after_stop.load(), 2 * (workers - 1)) << in_flight_at_stop;
    EXPECT_EQ(running.load(), 0u);
    std::vector<std::size_t> out(1000, 0);
    EXPECT_EQ(for_each_index(*pool, out.size(), [&](std::size_t i) { out[i] = i; }), par::Outcome::Finished);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i);
    EXPECT_GT(calls, 0);
  }
}

TEST(ThreadPool, FirstExceptionReachesTheCallerAndThePoolStaysUsable) {
  auto pool = make_pool(4);
  ASSERT_NE(pool, nullptr);

  // One failing item among many.
  try {
    for_each_index(*pool, 1000, [](std::size_t i) {
      if (i == 17) throw std::runtime_error("item 17");
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 17");
  }

  // Every chunk fails: each worker stops at its first failure and nobody
  // starts a new chunk once one has failed.
  std::atomic<std::size_t> started{0};
  EXPECT_THROW(pool->run_chunks(par::Chunking{100'000, 1},
                                [&](std::size_t) {
                                  started.fetch_add(1);
                                  throw 42;
                                }),
               int);
  EXPECT_GE(started.load(), 1u);
  EXPECT_LE(started.load(), pool->worker_count());

  // An exception from progress passes through once the helpers let go.
  std::atomic<int> running{0};
  EXPECT_THROW(pool->run_chunks(
                   par::Chunking{100'000, 1},
                   [&](std::size_t) {
                     running.fetch_add(1);
                     std::this_thread::sleep_for(std::chrono::microseconds(20));
                     running.fetch_sub(1);
                   },
                   [](std::size_t) -> bool { throw std::runtime_error("progress"); }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);

  std::vector<std::size_t> out(10'000, 0);
  for_each_index(*pool, out.size(), [&](std::size_t i) { out[i] = i; });
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i);
}

// A job submitted from inside a job of the same pool completes: its
// submitter works it even when every other worker is busy.
TEST(ThreadPool, NestedJobsOnTheSamePoolComplete) {
  for (const std::size_t workers : {std::size_t{1}, std::size_t{2}}) {
    auto pool = make_pool(workers);
    ASSERT_NE(pool, nullptr);
    std::vector<std::atomic<int>> out(64 * 100);
    pool->run_chunks(par::Chunking{64, 1}, [&](std::size_t outer) {
      for_each_index(*pool, 100, [&](std::size_t inner) { out[outer * 100 + inner].fetch_add(1); });
    });
    for (const auto& v : out) EXPECT_EQ(v.load(), 1);
  }
}

// Several threads drive jobs of different sizes through the shared pool at
// once; one of them fails every other job. Nobody sees another's results or
// exceptions.
TEST(SharedPool, ConcurrentJobsFromSeveralThreads) {
  par::ThreadPool* const shared = &par::shared_pool(4);
  constexpr int kThreads = 6;
  constexpr int kJobsEach = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kJobsEach; ++j) {
        const std::size_t n = static_cast<std::size_t>((t * 7919 + j * 104729) % 3000);
        const bool fail = t == 0 && j % 2 == 0 && n > 0;
        std::vector<std::size_t> out(n, 0);
        try {
          for_each_index(*shared, n, [&](std::size_t i) {
            if (fail && i == n / 2) throw std::runtime_error("thread 0");
            out[i] = i + static_cast<std::size_t>(t);
          });
          if (fail) wrong.fetch_add(1);
        } catch (const std::runtime_error&) {
          if (!fail) wrong.fetch_add(1);
          continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (out[i] != i + static_cast<std::size_t>(t)) {
            wrong.fetch_add(1);
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(&par::shared_pool(9), shared);  // the size only matters when it is created
}

// ---- worker counts -----------------------------------------------------------------

TEST(WorkerCount, ParsingTheOverride) {
  struct Case {
    const char* text;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {"4", 4},
      {"  12\n", 12},
      {"\t007 ", 7},
      {"65535", 65535},
      {"65536", 65535},
      {"18446744073709551615", 65535},
      {"18446744073709551616", std::nullopt},  // overflow
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"+3", std::nullopt},
      {"3.0", std::nullopt},
      {"3 4", std::nullopt},
      {"four", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(par::parse_worker_count(c.text), c.count) << '"' << c.text << '"';
}

class WorkerCountEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv(par::kWorkerCountVariable)) saved_ = value;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(par::kWorkerCountVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(par::kWorkerCountVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(WorkerCountEnv, OverrideWinsWhenValidElseTheProcessors) {
  const std::size_t processors = par::available_processors();
  ASSERT_GE(processors, 1u);
  const std::size_t fallback = std::min(processors, par::kMaxWorkers);

  ::unsetenv(par::kWorkerCountVariable);
  EXPECT_EQ(par::default_worker_count(), fallback);

  const std::pair<const char*, std::size_t> cases[] = {
      {"3", 3}, {" 5 ", 5}, {"100000", 65535}, {"0", fallback}, {"-1", fallback}, {"lots", fallback}, {"", fallback},
  };
  for (const auto& [text, expected] : cases) {
    ::setenv(par::kWorkerCountVariable, text, 1);
    EXPECT_EQ(par::default_worker_count(), expected) << '"' << text << '"';
  }
}

// ---- one batch call --------------------------------------------------------------

// A pool factory that records the sizes asked for and refuses those listed.
struct FactoryLog {
  std::vector<std::size_t> asked;
  std::vector<std::size_t> refused;
};
FactoryLog* g_factory_log = nullptr;

std::unique_ptr<par::ThreadPool> logging_factory(std::size_t workers) {
  g_factory_log->asked.push_back(workers);
  for (const std::size_t r : g_factory_log->refused) {
    if (r == workers) throw par::PoolFailure("refused " + std::to_string(workers));
  }
  // Keep the test cheap: never start more than a handful of real threads.
  return par::ThreadPool::create(std::min<std::size_t>(workers, 4));
}

// The default count comes with the request (3 below); the environment says
// otherwise, and must not be read.
class RunRequest : public WorkerCountEnv {
 protected:
  static constexpr std::size_t kDefault = 3;

  void SetUp() override {
    WorkerCountEnv::SetUp();
    ::setenv(par::kWorkerCountVariable, "9", 1);
    g_factory_log = &log_;
  }
  void TearDown() override {
    g_factory_log = nullptr;
    WorkerCountEnv::TearDown();
  }

  // Runs a job of n items and checks its results: every item once when the
  // call succeeds, none when no pool can be had. Returns the PoolFailure's
  // message, "" for none.
  std::string run(std::optional<std::uint64_t> request, std::size_t n) {
    std::vector<std::atomic<int>> runs(n);
    const std::string failure = pool_failure_of([&] {
      EXPECT_EQ(run_indices({request, kDefault}, n, [&](std::size_t i) { runs[i].fetch_add(1); }, &logging_factory),
                par::Outcome::Finished);
      return 0;
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (runs[i].load() != (failure.empty() ? 1 : 0)) ADD_FAILURE() << "index " << i << " ran " << runs[i].load();
    }
    return failure;
  }

  FactoryLog log_;
};

TEST_F(RunRequest, PoolSizeFollowsTheRequest) {
  struct Case {
    std::optional<std::uint64_t> request;
    std::size_t n;
    std::vector<std::size_t> asked;
  };
  const Case cases[] = {
      {std::nullopt, 500, {}},  // the shared pool
      {std::nullopt, 0, {}},
      {1, 500, {1}},
      {2, 500, {2}},
      {0, 500, {3}},
      {65535, 100'000, {65535}},
      {65536, 100'000, {65535}},
      {UINT64_MAX, 100'000, {65535}},
      // Never more workers than chunks of work: a few items get a few threads.
      {4000, 2, {2}},
      {65535, 10, {10}},
      {UINT64_MAX, 10, {10}},
      {0, 2, {2}},
      {5, 0, {1}},  // an empty job still builds its pool
  };
  for (const auto& c : cases) {
    log_.asked.clear();
    EXPECT_EQ(run(c.request, c.n), "");
    EXPECT_EQ(log_.asked, c.asked) << (c.request ? std::to_string(*c.request) : "none") << " n " << c.n;
  }
}

TEST_F(RunRequest, FallsBackToTheDefaultCountThenReportsFailure) {
  log_.refused = {7};
  EXPECT_EQ(run(7, 100), "");
  EXPECT_EQ(log_.asked, (std::vector<std::size_t>{7, 3}));

  log_.asked.clear();
  log_.refused = {7, 3};
  EXPECT_EQ(run(7, 100), "Thread pool construction failed: 7 workers: refused 7; fallback to 3 workers: refused 3");
  EXPECT_EQ(log_.asked, (std::vector<std::size_t>{7, 3}));
}

TEST_F(RunRequest, WorkerExceptionsPropagateFromBothKindsOfPool) {
  for (const auto request : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
    EXPECT_THROW(static_cast<void>(run_indices({request, 2}, 100,
                                            [](std::size_t i) {
                                              if (i == 50) throw std::logic_error("broken");
                                            })),
                 std::logic_error);
  }
}

// ---- parked pools ------------------------------------------------------------------

// The helper threads (not the caller) of one call asking for `workers`
// workers. Every chunk waits (a bounded time) until each helper has taken a
// chunk, so no thread can run the whole job alone and every helper shows up,
// however the threads are scheduled.
std::set<std::thread::id> helpers_of_one_call(std::uint64_t workers) {
  const auto caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> seen;
  const std::size_t helpers = workers - 1;
  const auto result = par::run({workers, 1}, par::Chunking{workers * 20, 1}, [&](std::size_t) {
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() != caller && seen.insert(std::this_thread::get_id()).second) arrived.notify_all();
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() == helpers; });
  });
  EXPECT_EQ(result, par::Outcome::Finished);
  EXPECT_EQ(seen.size(), helpers);
  return seen;
}

std::size_t threads_in_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ParkedPools, ACallReusesTheHelpersOfAnEarlierCallOfTheSameSize) {
  const auto first = helpers_of_one_call(3);
  const auto second = helpers_of_one_call(3);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  for (const auto& id : second) EXPECT_TRUE(first.contains(id)) << "a new helper thread was started";
}

TEST(ParkedPools, FewHelpersStayParked) {
  const std::size_t before = threads_in_process();
  for (std::uint64_t workers = 2; workers <= 40; ++workers) {
    std::vector<std::atomic<int>> runs(workers * 2);
    const auto result =
        par::run({workers, 1}, par::Chunking{runs.size(), 1}, [&](std::size_t k) { runs[k].fetch_add(1); });
    ASSERT_EQ(result, par::Outcome::Finished);
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
  }
  const std::size_t limit = std::max<std::size_t>(16, 4 * par::available_processors());
  EXPECT_LE(threads_in_process(), before + limit);
}

// Real thread creation failure: a child process whose address space has no
// room for more thread stacks. The child may reuse a few stacks that its
// parent's threads left in the C library's cache, hence the large counts.
TEST(ThreadPoolCreate, ReportsRefusedThreadsAndFallsBack) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space beyond any useful limit";
  const int status = exit_status_of_child([] {
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0) return 10;
    const rlim_t in_use = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    rlimit limit{in_use + (20u << 20), in_use + (20u << 20)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 11;

    const std::string refused = pool_failure_of([] { return par::ThreadPool::create(200); });
    if (refused.empty()) return 12;
    if (refused.rfind("cannot start worker thread ", 0) != 0) return 13;

    std::vector<int> out(2000, 0);  // enough chunks of work for 200 workers
    const std::string fell_back =
        pool_failure_of([&] { return run_indices({200, 1}, out.size(), [&](std::size_t i) { out[i] = 1; }); });
    if (!fell_back.empty()) return 14;
    for (const int v : out) {
      if (v != 1) return 15;
    }

    const std::string message =
        pool_failure_of([&] { return run_indices({200, 100}, out.size(), [&](std::size_t i) { out[i] = 2; }); });
    if (message.empty()) return 16;
    if (message.rfind("Thread pool construction failed: 200 workers: cannot start worker thread ", 0) != 0 ||
        message.find("; fallback to 100 workers: cannot start worker thread ") == std::string::npos) {
      return 17;
    }
    for (const int v : out) {
      if (v != 1) return 18;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// ---- fork ----------------------------------------------------------------------------

// The parent has a shared pool, and another thread keeps jobs in flight on it
// while the main thread forks. Each child must get a fresh shared pool and
// finish its jobs; a pool it inherited runs jobs on the calling thread and can
// be destroyed without waiting for its missing workers.
TEST(Fork, ChildRunsJobsWhileParentJobsAreInFlight) {
  // Their runtimes keep locks of their own that a fork can leave held in the
  // child (ThreadSanitizer refuses new threads there outright).
  if (kSanitized) GTEST_SKIP() << "sanitizer runtimes do not support threads after a multi-threaded fork";
  par::ThreadPool* const parent_shared = &par::shared_pool(2);
  auto inherited = make_pool(2);
  ASSERT_NE(inherited, nullptr);
  // A parked pool of the size the children ask for: theirs must work all the same.
  ASSERT_EQ(run_indices({3, 2}, 1000, [](std::size_t) {}), par::Outcome::Finished);

  std::atomic<bool> stop{false};
  std::atomic<int> parent_errors{0};
  std::thread busy([&] {
    while (!stop.load()) {
      std::vector<std::size_t> out(20'000, 0);
      for_each_index(*parent_shared, out.size(), [&](std::size_t i) { out[i] = i; });
      for_each_index(*inherited, out.size(), [&](std::size_t i) { out[i] += i; });
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != 2 * i) {
          parent_errors.fetch_add(1);
          break;
        }
      }
    }
  });

  for (int round = 0; round < 5; ++round) {
    const int status = exit_status_of_child([&] {
      try {
        if (&par::shared_pool(2) == parent_shared) return 21;
        std::vector<std::size_t> out(50'000, 0);
        if (run_indices({std::nullopt, 2}, out.size(), [&](std::size_t i) { out[i] = i; }) != par::Outcome::Finished) {
          return 22;
        }
        if (run_indices({3, 2}, out.size(), [&](std::size_t i) { out[i] += i; }) != par::Outcome::Finished) {
          return 23;
        }
        for_each_index(*inherited, out.size(), [&](std::size_t i) { out[i] += i; });
        for (std::size_t i = 0; i < out.size(); ++i) {
          if (out[i] != 3 * i) return 24;
        }
      } catch (const par::PoolFailure&) {
        return 20;
      }
      inherited.reset();
      return 0;
    });
    EXPECT_EQ(status, 0) << "round " << round;
  }

  stop = true;
  busy.join();
  EXPECT_EQ(parent_errors.load(), 0);
}

}  // namespace
