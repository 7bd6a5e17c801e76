// Morpheme maps for the package's Python code (map checks, the trainer): the
// map inside a sealed file as a dict, so that it can look at every entry of a
// .enc or .bin file.
#include "args.hpp"
#include "map_tools.hpp"
#include "module.hpp"

#include <string_view>

#include "talvik/files/map_files.hpp"

namespace tools {

namespace {

using binding::Ref;

constexpr const char* const kPathParam[] = {"path"};

constexpr const char* kReadMorphemeMapDoc =
    "read_morpheme_map(path)\n--\n\n"
    "The morpheme map sealed in a .bin or .enc file, as a dict in file order\n"
    "\n"
    "The container is told apart by its magic bytes, as SarfCodec.from_encrypted\n"
    "does. Raises OSError when the file or its container cannot be read and\n"
    "ValueError when it does not decrypt to a map, as convert_enc_to_bin does.";

PyObject* map_to_dict(const talvik::MorphemeMap& map) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [morpheme, code] : map) {
    Ref key(binding::str_result(std::string_view(morpheme)));
    Ref value(binding::str_result(std::string_view(code)));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* read_morpheme_map(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = binding::parameters("read_morpheme_map()", kPathParam, 1);
  binding::Bound<1> bound;
  if (!binding::bind(kParams, args, nargs, kwnames, bound)) return nullptr;
  binding::Text path;
  if (!binding::convert("path", [&] { return binding::to_text(bound[0], path); })) return nullptr;
  talvik::Result<talvik::MorphemeMap> map;
  {
    const binding::ReleasedLock released;  // reading and decrypting need no Python
    map = talvik::read_sealed_morpheme_map(path.view);
  }
  if (!map) return binding::raise_map_tool_error(map.error());
  return map_to_dict(*map);
}

}  // namespace

PyMethodDef read_morpheme_map_def = binding::fast_method<read_morpheme_map>("read_morpheme_map", kReadMorphemeMapDoc);

}  // namespace tools
