// The module-level functions: the one-shot codec (encode, decode), normalize,
// decode_bytes, the character predicates and version.
#include "args.hpp"
#include "docs.hpp"
#include "module.hpp"

#include <string_view>

#include "talvik/chars.hpp"
#include "talvik/decoder.hpp"
#include "talvik/encoder.hpp"
#include "talvik/normalize.hpp"

namespace binding {

namespace {

constexpr const char* const kChParam[] = {"ch"};
constexpr const char* const kTextParam[] = {"text"};
constexpr const char* const kTextMapParams[] = {"text", "morf_map"};
constexpr const char* const kNormalizeParams[] = {"text", "level"};

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(kVersion); }

template <bool (*Predicate)(char32_t) noexcept>
PyObject* char_predicate(const Params<1>& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound;
  if (!bind(params, args, nargs, kwnames, bound)) return nullptr;
  char32_t ch = 0;
  if (!convert("ch", [&] { return to_char(bound[0], ch); })) return nullptr;
  return bool_result(Predicate(ch));
}

PyObject* is_arabic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("is_arabic()", kChParam, 1);
  return char_predicate<talvik::is_arabic>(kParams, args, nargs, kwnames);
}

PyObject* is_pua(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("is_pua()", kChParam, 1);
  return char_predicate<talvik::is_pua>(kParams, args, nargs, kwnames);
}

// encode(text, morf_map) and decode(text, morf_map): the one-shot codec. The
// matcher is built from the whole map on every call; nothing is cached.
template <class Op>
PyObject* text_with_map(const Params<2>& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Op op) {
  Bound<2> bound;
  if (!bind(params, args, nargs, kwnames, bound)) return nullptr;
  Text text;
  talvik::MorphemeMap map;
  if (!convert("text", [&] { return to_text(bound[0], text); }) ||
      !convert("morf_map", [&] { return to_dict(bound[1]); }) || !to_morpheme_map(bound[1], map)) {
    return nullptr;
  }
  return str_result(op(map, text.view));
}

PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("encode()", kTextMapParams, 2);
  return text_with_map(kParams, args, nargs, kwnames, [](const talvik::MorphemeMap& map, std::string_view text) {
    return talvik::SarfEncoder(map, talvik::Normalizer(talvik::NormalizationLevel::Medium)).encode(text);
  });
}

PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("decode()", kTextMapParams, 2);
  return text_with_map(kParams, args, nargs, kwnames, [](const talvik::MorphemeMap& map, std::string_view text) {
    return talvik::SarfDecoder(map).decode(text);
  });
}

PyObject* normalize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("normalize()", kNormalizeParams, 1);
  Bound<2> bound;
  if (!bind(kParams, args, nargs, kwnames, bound)) return nullptr;
  Text text;
  talvik::NormalizationLevel level;
  if (!convert("text", [&] { return to_text(bound[0], text); }) ||
      !convert("level", [&] { return to_level(bound[1], level); })) {
    return nullptr;
  }
  return str_result(talvik::normalize_with_level(text.view, level));
}

PyObject* decode_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("decode_bytes()", kTextParam, 1);
  Bound<1> bound;
  if (!bind(kParams, args, nargs, kwnames, bound)) return nullptr;
  Text text;
  if (!convert("text", [&] { return to_text(bound[0], text); })) return nullptr;
  return str_result(talvik::decode_bytes(text.view));
}

}  // namespace

PyMethodDef encode_def = fast_method<encode>("encode", docs::kEncode);
PyMethodDef decode_def = fast_method<decode>("decode", docs::kDecode);
PyMethodDef normalize_def = fast_method<normalize>("normalize", docs::kNormalize);
PyMethodDef is_arabic_def = fast_method<is_arabic>("is_arabic", docs::kIsArabic);
PyMethodDef is_pua_def = fast_method<is_pua>("is_pua", docs::kIsPua);
PyMethodDef version_def = noargs_method<version>("version", docs::kVersionFunction);
PyMethodDef decode_bytes_def = fast_method<decode_bytes>("decode_bytes", docs::kDecodeBytes);

}  // namespace binding
