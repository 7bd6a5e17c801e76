// The extension module tessarline._tessarline: initialisation, the process-wide
// state and the registration table. Every entry point, in the area files,
// follows one shape: bind the arguments, convert them, call one core
// operation, convert the result. No algorithm lives in this layer.
#include "module.hpp"

#include <cstdint>
#include <cstring>

#include "docs.hpp"
#include "instance.hpp"

namespace binding {

ModuleState& state() noexcept {
  static ModuleState the_state;
  return the_state;
}

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tessarline",
    docs::kModule,
    0,        // no per-module state
    nullptr,  // no method table: everything is registered as an attribute
    nullptr, nullptr, nullptr, nullptr,
};

// Adds `value` (a new reference, consumed) under `name` and appends the name to __all__.
bool register_attribute(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  if (PyModule_Add(module, name, value) < 0) return false;
  Ref text(PyUnicode_FromString(name));
  return text && PyList_Append(all, text.get()) == 0;
}

// Creates a class from its PyType_Spec and keeps it in `slot` (when given),
// for the loaders that build instances. tp_name drops the "builtins." of the class name, as for the
// built-in types, so reprs and messages say 'SarfCodec'. The pointer stays
// inside the type's own copy of the name, which the type frees through its own
// field, never through tp_name.
bool register_type(PyObject* module, PyObject* all, PyType_Spec* spec, PyTypeObject** slot) {
  Ref type(PyType_FromSpec(spec));
  if (!type) return false;
  auto* as_type = reinterpret_cast<PyTypeObject*>(type.get());
  const char* dot = std::strrchr(as_type->tp_name, '.');
  if (dot != nullptr) as_type->tp_name = dot + 1;
  if (slot != nullptr) *slot = as_type;
  return register_attribute(module, all, as_type->tp_name, type.release());
}

bool register_function(PyObject* module, PyObject* all, PyMethodDef* def) {
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  return register_attribute(module, all, def->ml_name, PyCFunction_NewEx(def, module, module_name.get()));
}

// Registration in its fixed order; the names land in __all__ in the same order.
bool register_all(PyObject* module) {
  Ref all_list(PyList_New(0));
  if (!all_list || PyModule_AddObjectRef(module, "__all__", all_list.get()) < 0) return false;
  PyObject* all = all_list.get();
  ModuleState& s = state();
  return register_type(module, all, &codec_spec, &s.codec_type) &&                   // 1
         register_type(module, all, &tokenizer_spec, &s.tokenizer_type) &&           // 2
         register_type(module, all, &config_spec, nullptr) &&                        // 3
         register_function(module, all, &encode_def) &&                              // 4
         register_function(module, all, &decode_def) &&                              // 5
         register_function(module, all, &normalize_def) &&                           // 6
         register_function(module, all, &is_arabic_def) &&                           // 7
         register_function(module, all, &is_pua_def) &&                              // 8
         register_function(module, all, &version_def) &&                             // 9
         register_function(module, all, &decode_bytes_def) &&                        // 10
         register_function(module, all, &encrypt_morf_map_def) &&                    // 11
         register_function(module, all, &encrypt_morf_map_binary_def) &&             // 12
         register_function(module, all, &is_binary_morf_map_def) &&                  // 13
         register_function(module, all, &convert_enc_to_bin_def) &&                  // 14
         register_attribute(module, all, "__version__", PyUnicode_FromString(kVersion));  // 15
}

PyObject* init_module() {
  ModuleState& s = state();
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (s.interpreter_id == -1) {
    s.interpreter_id = id;
  } else if (s.interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "tessarline._tessarline does not support sub-interpreters: it was already initialised "
                    "in another interpreter of this process");
    return nullptr;
  }
  if (s.module != nullptr) return Py_NewRef(s.module);
  Ref module(PyModule_Create(&module_def));
  if (!module || !register_all(module.get())) return nullptr;
  s.module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace

}  // namespace binding

PyMODINIT_FUNC PyInit__tessarline() {
  return binding::guarded<PyObject*>(nullptr, [] { return binding::init_module(); });
}
