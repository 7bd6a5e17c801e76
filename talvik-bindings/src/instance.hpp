#pragma once

// What every class of the module shares: the access counter of an instance
// and the heap-type machinery (an instance holding one core value).
#include "boundary.hpp"

#include <utility>

namespace binding {

// Each instance carries an access counter: 0 free, n > 0 shared holders, -1
// held exclusively. It is only touched with the interpreter lock held.
struct Borrowable {
  PyObject_HEAD
  Py_ssize_t access;
};

// RAII access to an instance for the duration of one call.
class Access {
 public:
  Access() = default;
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  ~Access() {
    if (counter_ == nullptr) return;
    if (*counter_ == -1) {
      *counter_ = 0;
    } else {
      --*counter_;
    }
  }

  [[nodiscard]] bool shared(PyObject* self) {
    Py_ssize_t& c = reinterpret_cast<Borrowable*>(self)->access;
    if (c == -1) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    ++c;
    counter_ = &c;
    return true;
  }

  [[nodiscard]] bool exclusive(PyObject* self) {
    Py_ssize_t& c = reinterpret_cast<Borrowable*>(self)->access;
    if (c != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
    c = -1;
    counter_ = &c;
    return true;
  }

 private:
  Py_ssize_t* counter_ = nullptr;
};

// An instance holding one core value by pointer.
template <class Core>
struct Instance {
  Borrowable base;
  Core* core;
};

template <class Core>
[[nodiscard]] Core& core_of(PyObject* self) {
  return *reinterpret_cast<Instance<Core>*>(self)->core;
}

// A new instance of `type` taking ownership of `core`.
template <class Core>
PyObject* wrap(PyTypeObject* type, Core* core) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    delete core;
    return nullptr;
  }
  auto* inst = reinterpret_cast<Instance<Core>*>(self);
  inst->base.access = 0;
  inst->core = core;
  return self;
}

// Release the core value first, then the memory through the base free function.
template <class Core>
void instance_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto* inst = reinterpret_cast<Instance<Core>*>(self);
  delete std::exchange(inst->core, nullptr);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Heap type flags shared by every class: not subclassable, no __dict__, no weakrefs.
inline constexpr unsigned kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// The PyType_Spec of a class holding a `Core`. Its name reads "builtins.<Class>": the
// part before the dot becomes __module__ (a name without a dot is deprecated);
// registration drops it from tp_name, as for the built-in types.
template <class Core>
constexpr PyType_Spec class_spec(const char* name, PyType_Slot* slots) {
  return {name, static_cast<int>(sizeof(Instance<Core>)), 0, kClassFlags, slots};
}

}  // namespace binding
