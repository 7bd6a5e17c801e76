// Map file operations: the codec's loaders and writers and the module's map
// tools. Each is one core call; the operation, not the error kind, picks the
// exception class.
#include "args.hpp"
#include "docs.hpp"
#include "instance.hpp"
#include "map_tools.hpp"
#include "module.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "talvik/codec/codec.hpp"
#include "talvik/files/map_files.hpp"

namespace binding {

namespace {

using talvik::SarfCodec;

// Parameter names in binding order: the position of a name is the slot of Bound its value lands
// in, so bound[0] is always the path here.
constexpr const char* const kLoadParams[] = {"path", "normalization"};
constexpr const char* const kPathParam[] = {"path"};
constexpr const char* const kEncryptEncParams[] = {"input_json", "output_enc"};
constexpr const char* const kEncryptBinParams[] = {"input_json", "output_bin"};
constexpr const char* const kConvertParams[] = {"input_enc", "output_bin"};

// The codec's loaders and writers fail with OSError, whatever failed.
template <talvik::Result<talvik::MorphemeMap> (*Load)(std::string_view)>
PyObject* codec_load(const Params<2>& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Any false from bind or convert returns nullptr at once, which the interpreter reads as a
  // raised exception.
  Bound<2> bound;
  if (!bind(params, args, nargs, kwnames, bound)) return nullptr;
  Text path;
  talvik::NormalizationLevel level;
  // Each conversion is labelled with its argument's name, and the || order means normalization is
  // never read once path has failed.
  if (!convert("path", [&] { return to_text(bound[0], path); }) ||
      !convert("normalization", [&] { return to_level(bound[1], level); })) {
    return nullptr;
  }
  // Load is the template's core loader, either the encrypted or the binary one. Unlike the
  // tokenizer's loader, it reads the file with the interpreter lock still held.
  auto map = Load(path.view);
  if (!map) return raise_core_error(PyExc_OSError, map.error());
  // The loaded map is moved into the new codec. The instance always gets the type that
  // register_type stored in the module state, whatever object the call came through.
  return wrap(state().codec_type, new SarfCodec(std::move(*map), level));
}

template <talvik::Result<void> (*Save)(const talvik::MorphemeMap&, std::string_view)>
PyObject* codec_save(const Params<1>& params, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  Bound<1> bound;
  if (!bind(params, args, nargs, kwnames, bound)) return nullptr;
  Access access;
  // Shared access to self is taken before its map is read and lasts until the function returns, so
  // it covers the whole Save call.
  if (!access.shared(self)) return nullptr;
  Text path;
  if (!convert("path", [&] { return to_text(bound[0], path); })) return nullptr;
  // Save receives the codec's map by const reference, and a failed save of either kind becomes an
  // OSError.
  if (auto saved = Save(core_of<SarfCodec>(self).map(), path.view); !saved) {
    return raise_core_error(PyExc_OSError, saved.error());
  }
  Py_RETURN_NONE;
}

// Two paths in, a count out: encrypt_morf_map, encrypt_morf_map_binary, convert_enc_to_bin.
template <class Tool>
PyObject* map_tool(const Params<2>& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Tool tool) {
  // A failure in bind or in either conversion returns nullptr before the tool runs, so a bad
  // output path never reaches the core.
  Bound<2> bound;
  if (!bind(params, args, nargs, kwnames, bound)) return nullptr;
  Text input, output;
  // The failure labels come from params.names, so one template reports input_json, input_enc or
  // output_bin as each tool names them.
  if (!convert(params.names[0], [&] { return to_text(bound[0], input); }) ||
      !convert(params.names[1], [&] { return to_text(bound[1], output); })) {
    return nullptr;
  }
  const talvik::Result<std::size_t> count = tool(input.view, output.view);
  // Here the failed step picks the class: a content error becomes a ValueError and a file error an
  // OSError, unlike the codec loaders' single OSError.
  if (!count) return raise_map_tool_error(count.error());
  return PyLong_FromSize_t(*count);
}

PyObject* encrypt_morf_map(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("encrypt_morf_map()", kEncryptEncParams, 2);
  return map_tool(kParams, args, nargs, kwnames, [](std::string_view in, std::string_view out) {
    // The two encrypt tools make the same core call, and only the MapContainer (Encrypted here,
    // Binary below) tells them apart.
    return talvik::encrypt_morpheme_map_file(in, out, talvik::MapContainer::Encrypted);
  });
}

PyObject* encrypt_morf_map_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("encrypt_morf_map_binary()", kEncryptBinParams, 2);
  return map_tool(kParams, args, nargs, kwnames, [](std::string_view in, std::string_view out) {
    return talvik::encrypt_morpheme_map_file(in, out, talvik::MapContainer::Binary);
  });
}

PyObject* convert_enc_to_bin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("convert_enc_to_bin()", kConvertParams, 2);
  // The core function is passed as it stands, because its (input, output) to Result<size_t> shape
  // already fits what map_tool calls.
  return map_tool(kParams, args, nargs, kwnames, talvik::convert_enc_to_bin);
}

PyObject* is_binary_morf_map(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("is_binary_morf_map()", kPathParam, 1);
  Bound<1> bound;
  if (!bind(kParams, args, nargs, kwnames, bound)) return nullptr;
  Text path;
  if (!convert("path", [&] { return to_text(bound[0], path); })) return nullptr;
  // The core's answer goes straight to bool_result, and this path has no error branch after
  // conversion.
  return bool_result(talvik::is_binary_morf_map(path.view));
}

}  // namespace

PyObject* codec_from_encrypted(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.from_encrypted()", kLoadParams, 1);
  // The same codec_load body serves both loaders. Only the template argument changes which core
  // reader turns the file into a map.
  return codec_load<talvik::load_morpheme_map>(kParams, args, nargs, kwnames);
}

PyObject* codec_from_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.from_binary()", kLoadParams, 1);
  return codec_load<talvik::load_binary_morpheme_map>(kParams, args, nargs, kwnames);
}

PyObject* codec_encrypt_to_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.encrypt_to_file()", kPathParam, 1);
  return codec_save<talvik::save_encrypted_morpheme_map>(kParams, self, args, nargs, kwnames);
}

PyObject* codec_encrypt_to_binary_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.encrypt_to_binary_file()", kPathParam, 1);
  return codec_save<talvik::save_binary_morpheme_map>(kParams, self, args, nargs, kwnames);
}

// These four tables are the ones register_all in module.cpp adds as module functions, in its fixed
// order 11 to 14.
PyMethodDef encrypt_morf_map_def = fast_method<encrypt_morf_map>("encrypt_morf_map", docs::kEncryptMorfMap);
PyMethodDef encrypt_morf_map_binary_def =
    fast_method<encrypt_morf_map_binary>("encrypt_morf_map_binary", docs::kEncryptMorfMapBinary);
PyMethodDef is_binary_morf_map_def = fast_method<is_binary_morf_map>("is_binary_morf_map", docs::kIsBinaryMorfMap);
PyMethodDef convert_enc_to_bin_def = fast_method<convert_enc_to_bin>("convert_enc_to_bin", docs::kConvertEncToBin);

}  // namespace binding
