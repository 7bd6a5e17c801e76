#pragma once

// How the map tools fail, shared by the core module's tools and the package's
// own map reader: the step that failed decides the exception class.
#include "boundary.hpp"

#include <cstddef>

#include "talvik/files/map_files.hpp"

namespace binding {

// Reading or writing a file is an OSError, the map's content (JSON text,
// decryption, encryption) a ValueError.
inline std::nullptr_t raise_map_tool_error(const talvik::CoreError& error) {
  PyObject* type = error.step() == talvik::ToolStep::Content ? PyExc_ValueError : PyExc_OSError;
  return raise_core_error(type, error);
}

}  // namespace binding
