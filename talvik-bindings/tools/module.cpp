// tessarline._tools: initialisation and the registration table.
#include "module.hpp"

#include <span>

namespace tools {

namespace {

using binding::Ref;

// Set once, by the first initialisation, and kept for the life of the process.
PyTypeObject* the_tokenizer_type = nullptr;

bool take_tokenizer_type() {
  if (the_tokenizer_type != nullptr) return true;
  Ref core(PyImport_ImportModule("tessarline._tessarline"));
  if (!core) return false;
  Ref type(PyObject_GetAttrString(core.get(), "TalvikTokenizer"));
  if (!type) return false;
  if (!PyType_Check(type.get())) {
    PyErr_SetString(PyExc_ImportError, "tessarline._tessarline.TalvikTokenizer is not a class");
    return false;
  }
  the_tokenizer_type = reinterpret_cast<PyTypeObject*>(type.release());
  return true;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tools",
    "tessarline._tools - native helpers of the tessarline package beyond its core module",
    0,        // no per-module state
    nullptr,  // functions are registered one by one, so that __all__ lists them in order
    nullptr, nullptr, nullptr, nullptr,
};

// The functions in registration order; __all__ lists them in the same order.
std::span<PyMethodDef* const> functions() {
  static PyMethodDef* const kFunctions[] = {
      &prepare_def,
      &encode_batch_def,
      &train_bpe_def,
      &read_morpheme_map_def,
  };
  return kFunctions;
}

bool register_all(PyObject* module) {
  Ref all(PyList_New(0));
  if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef* def : functions()) {
    if (PyModule_Add(module, def->ml_name, PyCFunction_NewEx(def, module, module_name.get())) < 0) return false;
    Ref name(PyUnicode_FromString(def->ml_name));
    if (!name || PyList_Append(all.get(), name.get()) < 0) return false;
  }
  return true;
}

PyObject* init_module() {
  if (!take_tokenizer_type()) return nullptr;
  Ref module(PyModule_Create(&module_def));
  if (!module || !register_all(module.get())) return nullptr;
  return module.release();
}

}  // namespace

PyTypeObject* tokenizer_type() noexcept { return the_tokenizer_type; }

}  // namespace tools

PyMODINIT_FUNC PyInit__tools() {
  return binding::guarded<PyObject*>(nullptr, [] { return tools::init_module(); });
}
