#pragma once

// The boundary between the interpreter and the core: owned references, the
// guard that turns escaping C++ exceptions into InternalFailure, raising core
// errors, the adapters every entry point handed to CPython goes through, and
// the released interpreter lock. Every file of the module includes this header
// first, so that Python.h comes before any standard header.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "talvik/runtime/error.hpp"

namespace binding {

// Owned reference, released on scope exit.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  [[nodiscard]] PyObject* get() const noexcept { return p_; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Raises InternalFailure with `message` (a generic text when it is empty or
// null), creating the class on first use. If even that fails there is no
// sound way to report anything, so the process stops.
void raise_internal_failure(const char* message) noexcept;

// A thread that may never touch the interpreter again (it is finalizing)
// stays here until the process ends; exit() ends it with the others.
[[noreturn]] inline void park_forever() noexcept {
  for (;;) ::pause();
}

// Turns any C++ exception escaping a callable into InternalFailure, except
// running out of memory: that is MemoryError, as for the interpreter's own
// allocations, because a caller can recover from it (a smaller batch, a
// smaller file) and InternalFailure would end the program. A request too
// large for any container (length_error) is the same condition. A forced
// unwind (a thread ended by pthread_exit) is no error to report: it cannot be
// swallowed, and it cannot pass this noexcept frame, so the thread parks.
template <class R, class F>
R guarded(R on_error, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    // A forced unwind has no C++ exception object (a catch clause naming
    // abi::__forced_unwind binds a null reference, which UBSan reports), so
    // it is the exception that current_exception() cannot hand out.
    if (!std::current_exception()) park_forever();
    raise_internal_failure(nullptr);
  }
  return on_error;
}

// Raises `type` with `text` as its only argument. A byte that is not UTF-8
// becomes U+FFFD rather than lose the error; when not even the str can be
// made, what stopped it (a MemoryError) is raised instead. OSError is always
// OSError itself: it is built from one argument, so it carries no errno.
inline std::nullptr_t raise_with_text(PyObject* type, std::string_view text) noexcept {
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

// The operation, not the error's kind, chooses the exception class.
inline std::nullptr_t raise_core_error(PyObject* type, const talvik::CoreError& error) {
  return raise_with_text(type, error.text());
}

// ---- entry adapters: every function handed to CPython goes through one ------

using FastImpl = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using NoArgsImpl = PyObject* (*)(PyObject*, PyObject*);
using NewImpl = PyObject* (*)(PyTypeObject*, PyObject*, PyObject*);
using UnaryImpl = PyObject* (*)(PyObject*);
using GetterImpl = PyObject* (*)(PyObject*, void*);
using SetterImpl = int (*)(PyObject*, PyObject*, void*);

template <FastImpl F>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded<PyObject*>(nullptr, [&] { return F(self, args, nargs, kwnames); });
}

template <NoArgsImpl F>
PyObject* noargs_entry(PyObject* self, PyObject* unused) noexcept {
  return guarded<PyObject*>(nullptr, [&] { return F(self, unused); });
}

template <NewImpl F>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded<PyObject*>(nullptr, [&] { return F(type, args, kwargs); });
}

template <UnaryImpl F>
PyObject* unary_entry(PyObject* self) noexcept {
  return guarded<PyObject*>(nullptr, [&] { return F(self); });
}

template <GetterImpl F>
PyObject* getter_entry(PyObject* self, void* closure) noexcept {
  return guarded<PyObject*>(nullptr, [&] { return F(self, closure); });
}

template <SetterImpl F>
int setter_entry(PyObject* self, PyObject* value, void* closure) noexcept {
  return guarded<int>(-1, [&] { return F(self, value, closure); });
}

template <FastImpl F>
constexpr PyMethodDef fast_method(const char* name, const char* doc, int extra_flags = 0) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<F>)),
          METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}

template <NoArgsImpl F>
constexpr PyMethodDef noargs_method(const char* name, const char* doc) {
  return {name, &noargs_entry<F>, METH_NOARGS, doc};
}

// ---- the released lock ----------------------------------------------------------

// Takes the interpreter lock back. Once the interpreter is finalizing, CPython
// 3.13 ends any thread that asks for the lock with pthread_exit, a forced
// unwind through every frame above, ours included: the strong references and
// access counters on those frames would be released without the lock, and a
// noexcept frame on the way aborts the process. Such a thread (a daemon thread
// inside a batch while the main thread returns) never needs the lock again,
// so it parks instead. Only the unwind itself tells: the thread that runs the
// finalization (a batch in a finalizer) gets the lock back as always.
inline void retake_lock(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {  // a C function: the forced unwind is all that can come out
    park_forever();
  }
}

// Releases the interpreter lock for its lifetime and takes it back on every
// path out, exceptions included, before anything can reach Python again.
class ReleasedLock {
 public:
  ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;
  ~ReleasedLock() { retake_lock(state_); }

 private:
  PyThreadState* state_;
};

}  // namespace binding
