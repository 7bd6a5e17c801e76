#pragma once

// Running a core batch with the interpreter lock released: the calling thread
// works as one of the pool's workers and takes the lock back now and then to
// turn the results of finished chunks into Python objects and to let signal
// handlers run, so Ctrl-C stops a long batch within milliseconds. Shared by
// the codec's and the tokenizer's batches of both modules.
#include "boundary.hpp"

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "talvik/runtime/parallel.hpp"

namespace binding {

// The calling thread's hold on the interpreter lock during a batch: released
// while the workers run, taken back now and then to turn finished chunks into
// Python objects and let signal handlers run.
class BatchLock {
 public:
  BatchLock() = default;  // held
  BatchLock(const BatchLock&) = delete;
  BatchLock& operator=(const BatchLock&) = delete;

  void release() noexcept { saved_ = PyEval_SaveThread(); }
  void hold() noexcept {
    if (saved_ != nullptr) retake_lock(std::exchange(saved_, nullptr));
  }

 private:
  PyThreadState* saved_ = nullptr;  // null while held
};

// When the calling thread takes the lock back while workers run. Free, the
// lock costs about a microsecond, and the results of each finished chunk are
// made at once; held by another thread, it can take a whole switch interval
// (5 ms) to get, so then it is taken only every kContendedGap, which also
// bounds how late a signal handler runs.
class LockPacing {
 public:
  [[nodiscard]] bool due() const noexcept { return !contended_ || Clock::now() - got_ >= kContendedGap; }
  void asking() noexcept { asked_ = Clock::now(); }
  void got() noexcept {
    got_ = Clock::now();
    contended_ = got_ - asked_ >= kSlowTake;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSlowTake = std::chrono::microseconds(500);
  static constexpr auto kContendedGap = std::chrono::milliseconds(20);
  Clock::time_point asked_;
  Clock::time_point got_;
  bool contended_ = false;
};

// Runs run(sink), a core batch that offers its finished chunks to `sink`
// (parallel::run_in_order), with the lock released; take(ready) turns chunks
// into Python objects with the lock held, in order, returning false with an
// exception set to stop the batch. A signal handler's exception
// (KeyboardInterrupt) stops it as well: the chunks in flight finish,
// everything made so far is for the caller to drop, and the exception stays
// set. True when every chunk was taken; false with an exception set
// otherwise, or, for
// a batch of a daemon thread while the interpreter shuts down, false with
// none (that thread can never have the lock back).
template <class Chunk, class Run, class Take>
[[nodiscard]] bool run_unlocked(Run&& run, Take&& take) {
  using talvik::parallel::SinkReply;
  // Only the thread that finalizes the interpreter holds the lock then.
  const bool finalizing_thread = Py_IsFinalizing() != 0;
  BatchLock lock;
  LockPacing pacing;
  const auto sink = [&](std::span<const Chunk> ready, bool last) {
    if (!finalizing_thread && Py_IsFinalizing()) return SinkReply::Stop;
    if (!last && !pacing.due()) return SinkReply::Later;
    pacing.asking();
    lock.hold();
    pacing.got();
    // At the end a pending signal is left to the interpreter, which handles
    // it as soon as the call returns.
    const bool ok = take(ready) && (last || PyErr_CheckSignals() == 0);
    if (!last) lock.release();
    return ok ? SinkReply::Took : SinkReply::Stop;
  };
  auto end = talvik::parallel::Outcome::Finished;
  lock.release();
  try {
    end = run(talvik::parallel::ChunkSinkFor<Chunk>(sink));
  } catch (...) {
    // Before any reference goes, and before the exception (a worker's, or a
    // pool that could not be had) becomes InternalFailure.
    lock.hold();
    throw;
  }
  lock.hold();
  return end == talvik::parallel::Outcome::Finished;
}

// A new list that takes over the objects, in order. It is made and filled
// without a call in between: nothing can see it unfilled.
inline PyObject* into_list(std::vector<Ref>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i].release());
  items.clear();
  return list;
}

}  // namespace binding
