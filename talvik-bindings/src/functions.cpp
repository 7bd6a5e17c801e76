// The module-level functions: the one-shot codec (encode, decode), normalize,
// decode_bytes, the character predicates and version.
#include "args.hpp"
#include "docs.hpp"
#include "module.hpp"

#include <string_view>

#include "talvik/codec/codec.hpp"
#include "talvik/codec/decoder.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/text/chars.hpp"
#include "talvik/text/normalize.hpp"

namespace binding {

namespace {

constexpr const char* const kChParam[] = {"ch"};
constexpr const char* const kTextParam[] = {"text"};
constexpr const char* const kTextMapParams[] = {"text", "morf_map"};
constexpr const char* const kNormalizeParams[] = {"text", "level"};

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(kVersion); }

// Each predicate gets its own instantiation, with the function fixed at compile time. Binding
// leaves bound[0] set to the one required `ch`, which is converted to a single code point before
// the predicate sees it.
template <bool (*Predicate)(char32_t) noexcept>
PyObject* char_predicate(const Params<1>& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound;
  if (!bind(params, args, nargs, kwnames, bound)) return nullptr;
  char32_t ch = 0;
  if (!convert("ch", [&] { return to_char(bound[0], ch); })) return nullptr;
  return bool_result(Predicate(ch));
}

PyObject* is_arabic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built once per function as a static constant. "is_arabic()" is the name shown in argument
  // errors, and all 1 of its 1 parameters is required.
  static constexpr auto kParams = parameters("is_arabic()", kChParam, 1);
  return char_predicate<talvik::is_arabic>(kParams, args, nargs, kwnames);
}

PyObject* is_pua(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("is_pua()", kChParam, 1);
  return char_predicate<talvik::is_pua>(kParams, args, nargs, kwnames);
}

// A later argument failed to convert. The text is converted first, and a str
// holding surrogates fails that conversion, so its error is the one to raise.
std::nullptr_t text_error_first(PyObject* text) {
  // Runs only after the text already converted, so bound[0] passed that check. When the str holds
  // surrogates, the pending error from the later argument is dropped and the surrogate error is
  // raised in its place. Otherwise the later argument's error stays set.
  if (PyUnicode_Check(text) && talvik::utf8::has_surrogate(units_of(text))) {
    PyErr_Clear();
    refuse_surrogates(text);
  }
  // Returns nullptr so that callers can hand its result straight back as their own failure.
  return nullptr;
}

// encode(text, morf_map) and decode(text, morf_map): the one-shot codec, which
// builds its matcher from the whole map on every call; nothing is cached.
template <class Op>
PyObject* text_with_map(const Params<2>& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Op op) {
  Bound<2> bound;
  if (!bind(params, args, nargs, kwnames, bound)) return nullptr;
  // The text goes before morf_map, so a wrong text type is reported first even when the map is
  // also wrong.
  if (!convert("text", [&] { return to_str(bound[0]); })) return nullptr;
  talvik::MorphemeMap map;
  // to_dict runs under convert and gets the "argument 'morf_map'" prefix. to_morpheme_map runs
  // outside it, so a bad key or value raises its error without that prefix.
  if (!convert("morf_map", [&] { return to_dict(bound[1]); }) || !to_morpheme_map(bound[1], map)) {
    return text_error_first(bound[0]);
  }
  // The op receives the original str object, not a converted copy, and reads its units through
  // units_result.
  return op(map, bound[0]);
}

PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("encode()", kTextMapParams, 2);
  return text_with_map(kParams, args, nargs, kwnames, [](const talvik::MorphemeMap& map, PyObject* text) {
    // encode_once fills `out` and records the largest code point in `max_char`. units_result
    // builds the returned str from both.
    return units_result(text, [&](auto units, std::u32string& out, char32_t& max_char) {
      talvik::encode_once(map, units, out, max_char);
    });
  });
}

PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("decode()", kTextMapParams, 2);
  return text_with_map(kParams, args, nargs, kwnames, [](const talvik::MorphemeMap& map, PyObject* text) {
    return units_result(text, [&](auto units, std::u32string& out, char32_t& max_char) {
      talvik::decode_once(map, units, out, max_char);
    });
  });
}

PyObject* normalize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // There are two names, but only "text" is required. When level is omitted, bound[1] stays null
  // and to_level receives that null.
  static constexpr auto kParams = parameters("normalize()", kNormalizeParams, 1);
  Bound<2> bound;
  if (!bind(kParams, args, nargs, kwnames, bound)) return nullptr;
  // Left unset here. It is read only after the convert for "level" has returned true.
  talvik::NormalizationLevel level;
  if (!convert("text", [&] { return to_str(bound[0]); })) return nullptr;
  // A bad level combined with a surrogate-holding text reports the text's error instead.
  if (!convert("level", [&] { return to_level(bound[1], level); })) return text_error_first(bound[0]);
  const talvik::Normalizer normalizer(level);
  // When latin1_unchanged reports that this normalizer leaves the text as it is, a copy is
  // returned and apply_units is skipped.
  if (latin1_unchanged(bound[0], normalizer.keeps_latin1())) return latin1_copy(bound[0]);
  return units_result(bound[0], [&](auto units, std::u32string& out, char32_t& max_char) {
    normalizer.apply_units(units, out, max_char);
  });
}

PyObject* decode_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("decode_bytes()", kTextParam, 1);
  Bound<1> bound;
  if (!bind(kParams, args, nargs, kwnames, bound)) return nullptr;
  if (!convert("text", [&] { return to_str(bound[0]); })) return nullptr;
  // No byte-level substitute is below U+0100.
  if (latin1_unchanged(bound[0], true)) return latin1_copy(bound[0]);
  return units_result(bound[0], [&](auto units, std::u32string& out, char32_t& max_char) {
    talvik::decode_bytes(units, out, max_char);
  });
}

}  // namespace

// These definitions sit outside the anonymous namespace so that module registration can reach
// them. The first string is the Python-visible name.
PyMethodDef encode_def = fast_method<encode>("encode", docs::kEncode);
PyMethodDef decode_def = fast_method<decode>("decode", docs::kDecode);
PyMethodDef normalize_def = fast_method<normalize>("normalize", docs::kNormalize);
PyMethodDef is_arabic_def = fast_method<is_arabic>("is_arabic", docs::kIsArabic);
PyMethodDef is_pua_def = fast_method<is_pua>("is_pua", docs::kIsPua);
// Uses noargs_method, so version() accepts no arguments at all.
PyMethodDef version_def = noargs_method<version>("version", docs::kVersionFunction);
PyMethodDef decode_bytes_def = fast_method<decode_bytes>("decode_bytes", docs::kDecodeBytes);

}  // namespace binding
