#pragma once

// The module's process-wide state, and what each area file contributes to the
// registration table in module.cpp.
#include "boundary.hpp"

#include <cstdint>

#ifndef TALVIK_VERSION
#error "TALVIK_VERSION (the project version from pyproject.toml) must be defined by the build"
#endif

namespace binding {

inline constexpr const char* kVersion = TALVIK_VERSION;

// One record per process: the module keeps no per-module state (its state size
// is 0), and a second interpreter is refused, so the types made at
// registration serve every instance the process will ever build.
struct ModuleState {
  PyObject* module = nullptr;
  std::int64_t interpreter_id = -1;  // the interpreter that first initialised the module
  PyTypeObject* codec_type = nullptr;
  PyTypeObject* tokenizer_type = nullptr;
};

[[nodiscard]] ModuleState& state() noexcept;

// ---- codec.cpp -------------------------------------------------------------------
extern PyType_Spec codec_spec;

// ---- map_files.cpp: the codec's loaders and writers, and the module's map tools ----
PyObject* codec_from_encrypted(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* codec_from_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* codec_encrypt_to_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* codec_encrypt_to_binary_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern PyMethodDef encrypt_morf_map_def;
extern PyMethodDef encrypt_morf_map_binary_def;
extern PyMethodDef is_binary_morf_map_def;
extern PyMethodDef convert_enc_to_bin_def;

// ---- tokenizer.cpp -------------------------------------------------------------------
extern PyType_Spec tokenizer_spec;

// ---- config.cpp --------------------------------------------------------------------
extern PyType_Spec config_spec;

// ---- functions.cpp -------------------------------------------------------------------
extern PyMethodDef encode_def;
extern PyMethodDef decode_def;
extern PyMethodDef normalize_def;
extern PyMethodDef is_arabic_def;
extern PyMethodDef is_pua_def;
extern PyMethodDef version_def;
extern PyMethodDef decode_bytes_def;

}  // namespace binding
