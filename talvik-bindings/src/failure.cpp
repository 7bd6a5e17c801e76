// InternalFailure: the exception for native failures that are no core error.
// Both extension modules of the package link this file; each creates the class
// on first use.
#include "boundary.hpp"

#include "docs.hpp"

namespace binding {

void raise_internal_failure(const char* message) noexcept {
  static PyObject* type = nullptr;  // touched only with the interpreter lock held
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("tessarline.InternalFailure", docs::kInternalFailure, PyExc_BaseException,
                                     nullptr);
    if (type == nullptr) Py_FatalError("uncaught panic at ffi boundary: cannot create InternalFailure");
  }
  PyErr_SetString(type, message != nullptr && *message != '\0' ? message : "native code failed without a message");
  if (!PyErr_Occurred()) Py_FatalError("uncaught panic at ffi boundary");
}

}  // namespace binding
