#include "runtime/phases.hpp"

#include <bit>
#include <chrono>
#include <stdexcept>

namespace talvik::parallel {
namespace {

using Clock = std::chrono::steady_clock;

// A member with nothing to take spins this long before it sleeps: longer than
// most phases of the work this serves, short enough to cost little when a
// phase is long.
constexpr auto kSpinFor = std::chrono::microseconds(50);
// The calling thread calls idle after this many of its tasks (and while it waits).
constexpr std::size_t kTasksPerPoll = 16;
// A sleeping calling thread wakes this often to call idle.
constexpr auto kCallerNap = std::chrono::milliseconds(2);

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The claim word: the phase number, its task count and a bit for each task
// taken, in one word, so that a claim made with what a member read of one
// phase fails in any other.
constexpr unsigned kTaskBits = 6;
constexpr std::uint64_t kTaskMask = (std::uint64_t{1} << kTaskBits) - 1;

[[nodiscard]] constexpr std::uint64_t phase_word(std::uint64_t phase, std::size_t tasks) noexcept {
  return (phase << (32 + kTaskBits)) | (std::uint64_t{tasks} << 32);
}
[[nodiscard]] constexpr std::uint64_t phase_of(std::uint64_t word) noexcept { return word >> (32 + kTaskBits); }
[[nodiscard]] constexpr std::uint32_t tasks_of(std::uint64_t word) noexcept {
  return static_cast<std::uint32_t>((word >> 32) & kTaskMask);
}
[[nodiscard]] constexpr std::uint32_t open_tasks(std::uint64_t word) noexcept {
  const std::uint32_t tasks = tasks_of(word);
  const std::uint32_t all = tasks >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << tasks) - 1;
  return all & ~static_cast<std::uint32_t>(word);
}

}  // namespace

Outcome Phases::run(const ThreadRequest& request, std::size_t members, StepFn step, TaskFn task, IdleFn idle) {
  step_ = step;
  task_ = task;
  idle_ = idle;
  caller_ = std::this_thread::get_id();
  const std::size_t first = step_();  // nothing runs yet: its exceptions pass straight through
  if (first == 0) return Outcome::Finished;
  if (first > kMaxTasks) throw std::length_error("a phase of more than 32 tasks");
  claim_.store(phase_word(0, first), std::memory_order_release);
  bool alone = members <= 1;
  if (!alone) {
    const auto work = [this](std::size_t) { member(); };
    const auto progress = [this](std::size_t) {
      poll();
      return !idle_stopped_;
    };
    try {
      static_cast<void>(parallel::run(request, Chunking{members, 1}, work, progress));
    } catch (const PoolFailure&) {
      alone = true;  // thrown before any member ran
    }
  }
  if (alone) member();
  if (error_) std::rethrow_exception(error_);
  return idle_stopped_ ? Outcome::Stopped : Outcome::Finished;
}

bool Phases::keep_up() {
  if (std::this_thread::get_id() == caller_) poll();
  return !stopping();
}

void Phases::member() {
  const bool caller = std::this_thread::get_id() == caller_;
  // A member takes the task of its own number first, so that a task that
  // works on the same data phase after phase finds it in the same cache.
  const std::uint32_t rank = ranks_.fetch_add(1, std::memory_order_relaxed);
  std::size_t tasks_run = 0;
  for (;;) {
    std::uint64_t word = claim_.load(std::memory_order_acquire);
    // Written before the claim word of the last phase: seen with it.
    if (over_.load(std::memory_order_relaxed)) return;
    const std::uint32_t open = open_tasks(word);
    if (open != 0) {
      const std::uint32_t own = rank % tasks_of(word);
      const auto task = static_cast<std::uint32_t>((open >> own & 1U) != 0 ? own : std::countr_zero(open));
      if (!claim_.compare_exchange_weak(word, word | (std::uint64_t{1} << task), std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        continue;
      }
      run_task(task);
      // The last task to end sees every task's writes, and so does its step.
      if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == tasks_of(word)) finish_phase(phase_of(word));
      // Often enough for idle's own clock, rarely enough to stay off the path of short phases.
      if (caller && ++tasks_run % kTasksPerPoll == 0) poll();
      continue;
    }
    wait_for_change(word, caller);
  }
}

void Phases::run_task(std::size_t task) {
  if (stopping()) return;
  try {
    task_(task);
  } catch (...) {
    // A thread being ended carries no exception object: let it unwind on.
    std::exception_ptr e = std::current_exception();
    if (!e) throw;
    fail(std::move(e));
  }
}

void Phases::finish_phase(std::uint64_t phase) noexcept {
  finished_.store(0, std::memory_order_relaxed);
  std::size_t next = 0;
  if (!stopping()) {
    try {
      next = step_();
      if (next > kMaxTasks) throw std::length_error("a phase of more than 32 tasks");
    } catch (...) {
      fail(std::current_exception());
      next = 0;
    }
  }
  if (next == 0) over_.store(true, std::memory_order_relaxed);
  // Sequentially consistent with the sleepers' count below and the sleepers'
  // own check: either a sleeper sees this word, or this sees the sleeper.
  claim_.store(phase_word(phase + 1, next), std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) {
    const std::lock_guard lock(mutex_);
    wake_.notify_all();
  }
}

void Phases::wait_for_change(std::uint64_t seen, bool caller) {
  const auto start = Clock::now();
  for (unsigned spins = 1;; ++spins) {
    if (claim_.load(std::memory_order_relaxed) != seen) return;
    cpu_relax();
    if (spins % 256 == 0) {
      if (caller) poll();
      if (Clock::now() - start >= kSpinFor) break;
    }
  }
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  {
    std::unique_lock lock(mutex_);
    while (claim_.load(std::memory_order_seq_cst) == seen) {
      if (!caller) {
        wake_.wait(lock);
        continue;
      }
      wake_.wait_for(lock, kCallerNap);
      lock.unlock();
      poll();
      lock.lock();
    }
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void Phases::poll() noexcept {
  if (idle_stopped_ || !idle_) return;
  try {
    if (!idle_()) {
      idle_stopped_ = true;
      stop_.store(true, std::memory_order_relaxed);
    }
  } catch (...) {
    fail(std::current_exception());
  }
}

void Phases::fail(std::exception_ptr error) noexcept {
  if (!failed_.exchange(true, std::memory_order_acq_rel)) error_ = std::move(error);
  stop_.store(true, std::memory_order_relaxed);
}

}  // namespace talvik::parallel
