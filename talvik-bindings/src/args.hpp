#pragma once

// Argument binding and conversion, shared by every entry point, and the
// conversion of results back to Python objects.
#include "boundary.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvik/codec/morpheme_map.hpp"
#include "talvik/runtime/scratch.hpp"
#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"

namespace binding {

// ===========================================================================
// Binding
// ===========================================================================
//
// Every parameter is positional-or-keyword; the required ones come first.
// Binding fails with the interpreter's own wording, checking in this order:
// too many positionals, each keyword in the order passed, missing required.

// The parameters of one operation. N sizes the array that binding fills, so
// an operation binds into exactly as many slots as it has parameters.
template <std::size_t N>
struct Params {
  static_assert(N > 0, "an operation without parameters takes no arguments at all (METH_NOARGS)");
  const char* display;  // "normalize()", "SarfCodec.encode()"
  std::array<const char*, N> names;
  std::size_t required;
};

template <std::size_t N>
consteval Params<N> parameters(const char* display, const char* const (&names)[N], std::size_t required) {
  if (required > N) throw "an operation cannot require more parameters than it has";
  Params<N> p{display, {}, required};
  for (std::size_t i = 0; i < N; ++i) p.names[i] = names[i];
  return p;
}

// The bound arguments (borrowed), in parameter order; null where omitted.
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

// What binding needs of a Params<N>; `out` always has names.size() slots.
struct ParamList {
  const char* display;
  std::span<const char* const> names;
  std::size_t required;
};

bool bind_vector(const ParamList& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 std::span<PyObject*> out);
bool bind_tuple(const ParamList& p, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

template <std::size_t N>
[[nodiscard]] ParamList param_list(const Params<N>& p) noexcept {
  return {p.display, p.names, p.required};
}

// Vectorcall form: positionals, then the values of the keywords named in kwnames.
template <std::size_t N>
[[nodiscard]] bool bind(const Params<N>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        Bound<N>& out) {
  return bind_vector(param_list(p), args, nargs, kwnames, out);
}

// Tuple-and-dict form, for the constructors (tp_new).
template <std::size_t N>
[[nodiscard]] bool bind(const Params<N>& p, PyObject* args, PyObject* kwargs, Bound<N>& out) {
  return bind_tuple(param_list(p), args, kwargs, out);
}

// ===========================================================================
// Conversion
// ===========================================================================
//
// Converters return false with a Python exception set. `convert` runs one in
// parameter order and gives an exact TypeError the "argument 'x': " prefix,
// chaining the original as __cause__; other exception classes pass unchanged.

void prefix_type_error(const char* name);

template <class F>
[[nodiscard]] bool convert(const char* name, F&& converter) {
  if (converter()) return true;
  prefix_type_error(name);
  return false;
}

// TypeError "'<type>' object cannot be converted to '<kind>'"; returns false.
bool type_mismatch(PyObject* o, const char* kind);

// text: a str (or subclass) as UTF-8. ASCII strs are viewed in place (their
// storage is UTF-8 already); the others are converted for the call alone, not
// into the UTF-8 copy that the interpreter would otherwise cache on the user's
// str for its whole life: a corpus of gigabytes must not double in memory
// because it passed through us. Not movable: the view may point into `owned`.
struct Text {
  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  std::string_view view;
  std::string owned;
  // The text as a string of its own.
  [[nodiscard]] std::string take() { return owned.empty() ? std::string(view) : std::move(owned); }
};

// A str's own storage: one fixed-width unit per character.
[[nodiscard]] talvik::utf8::CodeUnits units_of(PyObject* str) noexcept;

// The interpreter's own UnicodeEncodeError for a str holding surrogates, as
// str.encode() raises it; returns false.
bool refuse_surrogates(PyObject* str);

bool to_text(PyObject* o, Text& out);

// A text argument for the unit kernels: a str (or subclass), read later from
// its own storage. Only the type is checked here; a kernel finds surrogates
// on its way (see units_result).
bool to_str(PyObject* o);

// Calls f with the str's units as a span of std::uint8_t, std::uint16_t or char32_t.
template <class F>
decltype(auto) with_units(PyObject* str, F&& f) {
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
  const void* data = PyUnicode_DATA(str);
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND: return f(std::span(static_cast<const std::uint8_t*>(data), n));
    case PyUnicode_2BYTE_KIND: return f(std::span(static_cast<const std::uint16_t*>(data), n));
    default: return f(std::span(static_cast<const char32_t*>(data), n));
  }
}
// one character: a str of exactly one code point.
bool to_char(PyObject* o, char32_t& out);
// flag: exactly True or False, or a numpy boolean scalar through its truth slot.
bool to_flag(PyObject* o, bool& out);
// count: a non-negative integer up to 2**64-1 (the interpreter's own errors).
bool to_count(PyObject* o, std::uint64_t& out);
// token id: an integer in 0..2**32-1; byte: in 0..255.
bool to_token_id(PyObject* o, std::uint32_t& out);
bool to_byte(PyObject* o, std::uint8_t& out);
// triple: a tuple (or subclass) of exactly three items, borrowed from it.
bool to_triple(PyObject* o, std::array<PyObject*, 3>& out);

// The most items a sequence's own length claim reserves room for; a longer
// sequence grows its buffer as its items really come.
inline constexpr std::size_t kLengthHintCap = std::size_t{1} << 16;

// list: any sequence but str; items by iteration, in order. `size_hint` gets
// the sequence's length when it reports one (only to size a buffer).
// A converter may run Python code (an item's __index__) that changes the
// list, so each item is held by a strong reference while `item` sees it, and
// a list's length is read again at every step, exactly as its iterator does.
template <class F>
[[nodiscard]] bool for_each_item(PyObject* o, F&& item, std::size_t* size_hint = nullptr) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list of items; pass a list or tuple");
    return false;
  }
  if (!PySequence_Check(o)) return type_mismatch(o, "Sequence");
  if (PyList_CheckExact(o)) {
    if (size_hint != nullptr) *size_hint = static_cast<std::size_t>(PyList_GET_SIZE(o));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      Ref next(PyList_GetItemRef(o, i));
      if (!next || !item(next.get())) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(o)) {
    // A tuple's items are fixed, and the caller's reference keeps it alive.
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    if (size_hint != nullptr) *size_hint = static_cast<std::size_t>(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!item(PyTuple_GET_ITEM(o, i))) return false;
    }
    return true;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
  } else if (size_hint != nullptr) {
    // Any object can claim any length (sys.maxsize, say); sizing a buffer by
    // the claim alone would fail or take the machine's memory for nothing.
    *size_hint = std::min(static_cast<std::size_t>(n), kLengthHintCap);
  }
  Ref iterator(PyObject_GetIter(o));
  if (!iterator) return false;
  while (Ref next{PyIter_Next(iterator.get())}) {
    if (!item(next.get())) return false;
  }
  return !PyErr_Occurred();
}

// dict: a dict or subclass, read from its own storage (overrides are not
// called). As for lists, each entry is held while `entry` converts it; a dict
// that changes size meanwhile stops the call, as iterating it would.
template <class F>
[[nodiscard]] bool for_each_entry(PyObject* o, F&& entry) {
  if (!PyDict_Check(o)) return type_mismatch(o, "dict");
  const Py_ssize_t size = PyDict_GET_SIZE(o);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(o, &pos, &key, &value)) {
    const Ref held_key(Py_NewRef(key));
    const Ref held_value(Py_NewRef(value));
    if (!entry(held_key.get(), held_value.get())) return false;
    if (PyDict_GET_SIZE(o) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
  }
  return true;
}

// A dict argument: checked when bound, its entries converted afterwards.
bool to_dict(PyObject* o);

// The entries of a morf_map dict. They are converted after binding, so a bad
// key or value raises its TypeError without the argument prefix.
bool to_morpheme_map(PyObject* dict, talvik::MorphemeMap& out);

// A level name: "light", "aggressive", anything else medium; omitted means medium.
bool to_level(PyObject* o, talvik::NormalizationLevel& out);

// A text argument as the str's own storage, refused (as str.encode() refuses
// it) when it holds a surrogate. The caller's reference keeps the str alive
// for the call, and its storage never changes, so the core may read it with
// the lock released.
bool to_units(PyObject* o, talvik::utf8::CodeUnits& out);

// The texts of a list, each str's own storage, kept alive by a strong
// reference (another thread may empty the list while the lock is released).
// Only the surrogate check runs with the lock held.
struct TextList {
  std::vector<Ref> owners;
  std::vector<talvik::utf8::CodeUnits> units;
};

// texts: any sequence but str, of strs without surrogates.
bool to_text_list(PyObject* o, TextList& out);

// ===========================================================================
// Results
// ===========================================================================

// A text result, decoded straight into a str of the narrowest width.
PyObject* str_result(const talvik::utf8::WideText& text);
PyObject* str_result(std::string_view utf8);
// Code points of the width class max_char (utf8.hpp's kernel conventions) as
// a new str, written once; max_char kHoldsSurrogate raises the error
// str.encode() raises for `source`, the str the kernel read.
PyObject* str_result(PyObject* source, std::u32string_view text, char32_t max_char);
// The same for a result that cannot hold a surrogate (made from UTF-8).
PyObject* str_result(std::u32string_view text, char32_t max_char);
// The same from 16-bit units (max_char at most 0xFFFF or kHoldsSurrogate).
PyObject* str_result(PyObject* source, std::u16string_view text, char32_t max_char);

// Runs kernel(units, out, max_char) on the str `text` into a per-thread
// buffer and returns the result as a new str.
template <class Kernel>
PyObject* units_result(PyObject* text, Kernel&& kernel) {
  talvik::scratch::Buffer out;
  char32_t max_char = 0;
  with_units(text, [&](auto units) { kernel(units, out.text(), max_char); });
  return str_result(text, out.text(), max_char);
}

// Whether `text` is a str of one-byte units that no kernel changes, as
// `unchanged` says of such text; its result is then a plain copy.
[[nodiscard]] inline bool latin1_unchanged(PyObject* text, bool unchanged) {
  return unchanged && PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND;
}

// A new exact str with the units of the one-byte str `text`: results are new
// strs even where the text comes back as it was.
[[nodiscard]] inline PyObject* latin1_copy(PyObject* text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  PyObject* copy = PyUnicode_New(length, PyUnicode_IS_ASCII(text) ? 0x7F : 0xFF);
  if (copy != nullptr && length > 0) std::memcpy(PyUnicode_1BYTE_DATA(copy), PyUnicode_1BYTE_DATA(text), length);
  return copy;
}

// A new list of `size` items, item(i) making the i-th.
template <class MakeItem>
PyObject* new_list(std::size_t size, MakeItem item) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(size)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < size; ++i) {
    PyObject* made = item(i);
    if (made == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), made);
  }
  return list.release();
}

// A new list of to_python(item) for each item, in order.
template <class T, class ToPython>
PyObject* list_of(const std::vector<T>& items, ToPython to_python) {
  return new_list(items.size(), [&](std::size_t i) { return to_python(items[i]); });
}

inline PyObject* str_of(const std::string& text) { return str_result(text); }

inline PyObject* bool_result(bool value) { return Py_NewRef(value ? Py_True : Py_False); }

}  // namespace binding
