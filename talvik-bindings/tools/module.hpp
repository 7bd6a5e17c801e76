#pragma once

// The second extension module of the package, tessarline._tools: native work
// that goes beyond the specified surface of tessarline._tessarline (training,
// map checks, text preparation for other ecosystems). It follows the same
// conventions as the main module: bind, convert, call one core operation,
// convert the result. Each area file contributes its functions here and
// module.cpp registers them.
#include "boundary.hpp"

namespace tools {

// tessarline._tessarline's TalvikTokenizer class, taken when this module is
// initialised; the class is not subclassable, so an instance is of exactly it.
[[nodiscard]] PyTypeObject* tokenizer_type() noexcept;

// ---- registration: each area file declares its PyMethodDefs below ----

// prepare.cpp
extern PyMethodDef prepare_def;

// trainer.cpp
extern PyMethodDef train_bpe_def;

// maps.cpp
extern PyMethodDef read_morpheme_map_def;

}  // namespace tools
