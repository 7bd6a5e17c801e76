#pragma once

// How the map tools fail, shared by the core module's tools and the package's
// own map reader: the stage decides the exception class.
#include "boundary.hpp"

#include <cstddef>

#include "talvik/files/map_files.hpp"

namespace binding {

// Reading or writing a file is an OSError, the map's content (JSON text,
// decryption, encryption) a ValueError.
inline std::nullptr_t raise_map_tool_error(const talvik::MapToolError& error) {
  PyObject* type = error.stage == talvik::MapToolError::Stage::Content ? PyExc_ValueError : PyExc_OSError;
  return raise_with_text(type, error.message);
}

}  // namespace binding
