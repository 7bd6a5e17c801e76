# utf8proc ships neither a CMake package nor, everywhere, a pkg-config file:
# its header and library are found by name. With TALVIK_STATIC_DEPS the
# static archive is looked for instead of the shared library.
#   utf8proc_FOUND, target utf8proc::utf8proc
find_path(UTF8PROC_INCLUDE_DIR utf8proc.h)
if(TALVIK_STATIC_DEPS)
  find_library(UTF8PROC_LIBRARY NAMES libutf8proc.a)
else()
  find_library(UTF8PROC_LIBRARY NAMES utf8proc)
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(utf8proc REQUIRED_VARS UTF8PROC_LIBRARY UTF8PROC_INCLUDE_DIR)
if(utf8proc_FOUND AND NOT TARGET utf8proc::utf8proc)
  add_library(utf8proc::utf8proc UNKNOWN IMPORTED)
  set_target_properties(utf8proc::utf8proc PROPERTIES
    IMPORTED_LOCATION "${UTF8PROC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${UTF8PROC_INCLUDE_DIR}")
  if(TALVIK_STATIC_DEPS)
    # Without it the header marks utf8proc's functions as exported (default
    # visibility), which a module that links the archive in must not do.
    set_target_properties(utf8proc::utf8proc PROPERTIES INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
  endif()
endif()
