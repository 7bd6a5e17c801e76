/*
 * Tests that Phases::run alternates a step with that step's phase of tasks. A step returns the
 * size of the next phase, or 0 to finish. The Checked helper counts each task's runs per phase and
 * tracks tasks in flight, so a test can confirm that every task ran exactly once and that no step
 * overlapped a task. Other tests cover a busy shared pool, an idle callback that stops the run,
 * keep_up inside a long task, exceptions reaching the caller, and the kMaxTasks limit.
 */
#include "runtime/phases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace par = talvik::parallel;

par::ThreadRequest threads(std::size_t n) { return {n, 2}; }

constexpr std::size_t kMost = par::Phases::kMaxTasks;

// A run of `phases` phases of 1 to kMaxTasks tasks each, checking as it goes
// that every task of a phase runs exactly once and that no task runs while a
// step does.
struct Checked {
  // Each phase gets kMost slots in runs, so task k of phase p is counted at p * kMost + k.
  explicit Checked(std::size_t phase_count) : phases(phase_count), runs(phase_count * kMost) {}

  // Sizes cycle from 1 to kMost: phase 0 has 1 task, phase kMost - 1 has kMost, and phase kMost
  // has 1 again.
  std::size_t tasks_of(std::size_t phase) const { return 1 + phase % kMost; }

  std::size_t step() {
    // A nonzero running count means some task is still inside task() while this step runs.
    if (running.load() != 0) ++overlaps;
    // The phase opened by the previous step is over, so each of its task slots must read exactly
    // 1.
    if (opened > 0) {
      const std::size_t done = opened - 1;
      for (std::size_t k = 0; k < tasks_of(done); ++k) {
        if (runs[done * kMost + k].load() != 1) ++wrong_counts;
      }
    }
    // Returning 0 ends the run, and the check above has already covered the last phase.
    if (opened == phases) return 0;
    return tasks_of(opened++);
  }

  void task(std::size_t k) {
    running.fetch_add(1);
    // The step that opened this phase has already advanced opened, so the current phase is opened
    // - 1.
    runs[(opened - 1) * kMost + k].fetch_add(1);
    running.fetch_sub(1);
  }

  const std::size_t phases;
  std::size_t opened = 0;  // written by steps only, which tasks never overlap
  std::vector<std::atomic<int>> runs;
  std::atomic<int> running{0};
  int overlaps = 0;
  int wrong_counts = 0;
};

TEST(Phases, EveryTaskOfEveryPhaseRunsOnceAndStepsRunAlone) {
  // Team sizes 1, 2 and 4, each over 3000 phases.
  for (const std::size_t members : {1, 2, 4}) {
    Checked run(3000);
    par::Phases phases;
    EXPECT_EQ(phases.run(threads(members), members, [&] { return run.step(); }, [&](std::size_t k) { run.task(k); },
                         [] { return true; }),
              par::Outcome::Finished)
        << members;
    EXPECT_EQ(run.opened, run.phases) << members;
    EXPECT_EQ(run.overlaps, 0) << members;
    EXPECT_EQ(run.wrong_counts, 0) << members;
  }
}

// Helpers busy with another job for the whole run: the calling thread takes
// every task instead of waiting for them.
TEST(Phases, TheCallingThreadCompletesTheRunWhenNoHelperComes) {
  const par::ThreadRequest shared{std::nullopt, 2};
  const auto workers = static_cast<int>(par::shared_pool(2).worker_count());
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  // Takes every worker of the shared pool with one par::run of worker_count chunks of one item,
  // each spinning until release is set.
  std::thread occupier([&] {
    const auto work = [&](std::size_t) {
      blocked.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    static_cast<void>(par::run(shared, par::Chunking{static_cast<std::size_t>(workers), 1}, work));
  });
  while (blocked.load() < workers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Checked run(500);
  par::Phases phases;
  // With every worker held, this run can finish only if the calling thread runs all 500 phases
  // itself.
  EXPECT_EQ(phases.run(shared, 2, [&] { return run.step(); }, [&](std::size_t k) { run.task(k); }, [] { return true; }),
            par::Outcome::Finished);
  release.store(true);
  occupier.join();
  EXPECT_EQ(run.opened, run.phases);
  EXPECT_EQ(run.wrong_counts, 0);
}

TEST(Phases, IdleRunsOnTheCallingThreadAndFalseStopsTheRun) {
  for (const std::size_t members : {1, 2}) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> steps{0};
    int idle_calls = 0;
    bool idle_elsewhere = false;
    const auto step = [&]() -> std::size_t {
      steps.fetch_add(1);
      return 2;  // endless unless stopped
    };
    const auto task = [&](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(50)); };
    const auto idle = [&] {
      idle_elsewhere = idle_elsewhere || std::this_thread::get_id() != caller;
      // The fifth call returns false, which must end the run as Outcome::Stopped after exactly
      // five calls.
      return ++idle_calls < 5;
    };
    par::Phases phases;
    EXPECT_EQ(phases.run(threads(members), members, step, task, idle), par::Outcome::Stopped) << members;
    EXPECT_EQ(idle_calls, 5) << members;
    EXPECT_FALSE(idle_elsewhere) << members;
    // The test expects stopping() to stay true after a stopped run has returned.
    EXPECT_TRUE(phases.stopping());
  }
}

TEST(Phases, KeepUpLetsALongTaskOnTheCallingThreadStopEarly) {
  const std::thread::id caller = std::this_thread::get_id();
  par::Phases phases;
  int idle_calls = 0;
  bool ended_early = false;
  bool opened = false;
  // This opens one phase of one task, then returns 0, so a Stopped outcome can only come from idle
  // returning false on its third call while keep_up is polled.
  const auto step = [&]() -> std::size_t { return std::exchange(opened, true) ? 0 : 1; };
  const auto task = [&](std::size_t) {
    ASSERT_EQ(std::this_thread::get_id(), caller);  // a team of one
    for (int k = 0; k < 1000; ++k) {
      if (!phases.keep_up()) {
        ended_early = true;
        return;
      }
    }
  };
  EXPECT_EQ(phases.run(threads(1), 1, step, task, [&] { return ++idle_calls < 3; }), par::Outcome::Stopped);
  EXPECT_TRUE(ended_early);
}

TEST(Phases, TheFirstExceptionOfATaskOrAStepReachesTheCaller) {
  for (const bool in_step : {false, true}) {
    for (const std::size_t members : {1, 2}) {
      std::atomic<int> phase{0};
      std::atomic<int> steps_after{0};
      const auto step = [&]() -> std::size_t {
        const int now = phase.fetch_add(1);
        if (now > 10) steps_after.fetch_add(1);
        if (in_step && now == 10) throw std::runtime_error("step");
        return 3;
      };
      const auto task = [&](std::size_t k) {
        // The step whose fetch_add returned 9 leaves phase at 10, so task 1 of that phase throws.
        if (!in_step && phase.load() == 10 && k == 1) throw std::runtime_error("task");
      };
      par::Phases phases;
      EXPECT_THROW(static_cast<void>(phases.run(threads(members), members, step, task, [] { return true; })),
                   std::runtime_error)
          << members;
      // After the failure, the step numbered 10 may still run, but none after it.
      EXPECT_EQ(steps_after.load(), 0) << members << in_step;
    }
  }
}

// A step that opens more tasks than a phase can hold fails the run, as the
// first step or a later one, before any of those tasks runs.
TEST(Phases, APhaseOfTooManyTasksIsAnError) {
  for (const int failing_step : {0, 5}) {
    for (const std::size_t members : {1, 2}) {
      int steps = 0;  // written by steps only, which tasks never overlap
      std::atomic<int> tasks_of_too_wide{0};
      const auto step = [&]() -> std::size_t { return steps++ == failing_step ? kMost + 1 : kMost; };
      const auto task = [&](std::size_t) {
        // steps equals failing_step + 1 only after the too-wide step has returned, so any count
        // here is a task of that phase.
        if (steps == failing_step + 1) tasks_of_too_wide.fetch_add(1);
      };
      par::Phases phases;
      EXPECT_THROW(static_cast<void>(phases.run(threads(members), members, step, task, [] { return true; })),
                   std::length_error)
          << failing_step << " " << members;
      // No step runs after the one that returned kMost + 1.
      EXPECT_EQ(steps, failing_step + 1) << failing_step << " " << members;
      EXPECT_EQ(tasks_of_too_wide.load(), 0) << failing_step << " " << members;
    }
  }
}

}  // namespace
