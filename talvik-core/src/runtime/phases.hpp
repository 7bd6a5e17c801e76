#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <thread>

#include "talvik/runtime/parallel.hpp"

// Work that runs in many short phases in lockstep, such as one phase per step
// of an algorithm whose every step depends on the one before. A phase is a
// number of tasks that any member of a team takes; when the last task of a
// phase ends, the member that ran it runs the step that opens the next phase,
// alone. No member ever waits for another member, only for tasks that are
// running: a team whose helpers are busy elsewhere, start late or do not
// exist (a pool inherited across fork()) still completes, with the calling
// thread taking every task. Between phases the members spin briefly before
// they sleep, since phases of a few microseconds are the case this serves.
namespace talvik::parallel {

class Phases {
 public:
  // A phase has at most this many tasks.
  static constexpr std::size_t kMaxTasks = 32;

  // Opens the next phase: the number of its tasks (0 ends the run; more than
  // kMaxTasks is an error). Runs on one thread at a time, while no task runs,
  // so it may change anything the tasks read.
  using StepFn = FnRef<std::size_t()>;
  // Task k of the current phase; any member may run it, several at once,
  // though member k takes task k first while it is free.
  using TaskFn = FnRef<void(std::size_t task)>;
  // Called on the calling thread only, between its tasks and while it waits
  // (at least every few milliseconds); false stops the run.
  using IdleFn = FnRef<bool()>;

  Phases() noexcept = default;
  Phases(const Phases&) = delete;
  Phases& operator=(const Phases&) = delete;
  ~Phases() = default;

  // Runs the first step on the calling thread, then phase after phase on a
  // team of up to `members` threads (the calling thread and helpers of the
  // pool that `request` chooses, as parallel::run() does) until a step opens
  // none. Stopped when idle asked to stop: no step runs after that, and the
  // tasks still running finish (long ones should ask stopping()). The first
  // exception of a step, task or idle stops the run the same way and is
  // rethrown here once no member runs any more. When no pool can be had, the
  // calling thread runs everything. Once per object.
  Outcome run(const ThreadRequest& request, std::size_t members, StepFn step, TaskFn task, IdleFn idle);

  // Whether the run is stopping: a long task may end early.
  [[nodiscard]] bool stopping() const noexcept { return stop_.load(std::memory_order_relaxed); }

  // For long tasks: on the calling thread, calls idle (which decides whether
  // it is due); false once the run is stopping.
  bool keep_up();

 private:
  void member();
  void run_task(std::size_t task);
  void finish_phase(std::uint64_t phase) noexcept;
  void wait_for_change(std::uint64_t seen, bool caller);
  void poll() noexcept;
  void fail(std::exception_ptr error) noexcept;

  StepFn step_;
  TaskFn task_;
  IdleFn idle_;
  std::thread::id caller_;

  // The current phase: its number, its task count and the tasks taken (see
  // phase_word()); a claim made for one phase cannot succeed in another.
  std::atomic<std::uint64_t> claim_{0};
  std::atomic<std::uint32_t> finished_{0};  // tasks of the current phase that ended
  std::atomic<std::uint32_t> ranks_{0};     // members so far
  std::atomic<bool> over_{false};
  std::atomic<bool> stop_{false};
  bool idle_stopped_ = false;  // calling thread only

  // Sleepers wait here; a new phase wakes them only when there are some.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<std::uint32_t> sleepers_{0};

  std::atomic<bool> failed_{false};
  std::exception_ptr error_;  // written once, by the first failure; read after the team is gone
};

}  // namespace talvik::parallel
