/*
 * Binds CPython call arguments to a fixed list of positional-or-keyword parameters, converts the
 * bound objects into core values, and builds str results from core text. bind_vector and
 * bind_tuple follow the same order: clear every slot, check the positional count, copy
 * positionals, place each keyword by name, then report missing required parameters, each failure
 * raising the interpreter's own TypeError wording. Converters return false with an exception set,
 * and prefix_type_error rewraps an exact TypeError with the argument's name. The str_result
 * overloads ask PyUnicode_New for the narrowest width that max_char allows and write the units
 * into its storage once.
 */
#include "args.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace binding {

// ===========================================================================
// Binding
// ===========================================================================

namespace {

// Linear scan over the ASCII parameter names; returning names.size() is the not-found sentinel
// that bind_keyword tests.
std::size_t param_index(const ParamList& p, PyObject* name) {
  for (std::size_t i = 0; i < p.names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, p.names[i]) == 0) return i;
  }
  return p.names.size();
}

bool fail_too_many_positional(const ParamList& p, Py_ssize_t given) {
  const char* was = given == 1 ? "was" : "were";
  // With every parameter required the message gives one count; otherwise a range. For example,
  // required 1, three names and 4 given yields "takes from 1 to 3 positional arguments but 4 were
  // given".
  if (p.required == p.names.size()) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", p.display, p.names.size(),
                 given, was);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given", p.display,
                 p.required, p.names.size(), given, was);
  }
  return false;
}

bool bind_keyword(const ParamList& p, PyObject* name, PyObject* value, std::span<PyObject*> out) {
  const std::size_t i = param_index(p, name);
  if (i == p.names.size()) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", p.display, name);
    return false;
  }
  // A non-null slot was filled by a positional or an earlier keyword. This relies on
  // bind_positionals having nulled every slot first.
  if (out[i] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", p.display, p.names[i]);
    return false;
  }
  out[i] = value;
  return true;
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
bool check_missing(const ParamList& p, std::span<PyObject* const> out) {
  std::size_t count = 0;
  // The count is taken first, so the separator loop below knows whether to use " and " or the
  // comma form.
  for (std::size_t i = 0; i < p.required; ++i) count += out[i] == nullptr ? 1 : 0;
  if (count == 0) return true;
  std::string list;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < p.required; ++i) {
    if (out[i] != nullptr) continue;
    // For three missing names, the second gets ", " (listed 1, 1+1 != 3) and the third gets ", and
    // " (listed 2, 2+1 == 3).
    if (listed > 0) list += count == 2 ? " and " : (listed + 1 == count ? ", and " : ", ");
    list += '\'';
    list += p.names[i];
    list += '\'';
    ++listed;
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", p.display, count,
               count == 1 ? "argument" : "arguments", list.c_str());
  return false;
}

// Positionals first; `out` has exactly one slot per parameter.
bool bind_positionals(const ParamList& p, Py_ssize_t nargs, std::span<PyObject*> out) {
  // Nulling is what lets bind_keyword spot duplicates and check_missing spot omissions.
  for (PyObject*& slot : out) slot = nullptr;
  // The count is checked before any positional is copied, so the copy loops never write past out.
  if (static_cast<std::size_t>(nargs) > p.names.size()) return fail_too_many_positional(p, nargs);
  return true;
}

}  // namespace

bool bind_vector(const ParamList& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 std::span<PyObject*> out) {
  if (!bind_positionals(p, nargs, out)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the vectorcall layout, the value of the k-th name in kwnames sits right after the
      // positionals, at args[nargs + k].
      if (!bind_keyword(p, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_missing(p, out);
}

bool bind_tuple(const ParamList& p, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!bind_positionals(p, nargs, out)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    // Keywords are bound in the dict's order, so the first bad name is the one reported.
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      if (!bind_keyword(p, name, value, out)) return false;
    }
  }
  return check_missing(p, out);
}

// ===========================================================================
// Conversion
// ===========================================================================

void prefix_type_error(const char* name) {
  // The exception is taken out of the error indicator. Only an exact TypeError is rewrapped;
  // subclasses and other classes are put back untouched.
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr || Py_TYPE(raised) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_SetRaisedException(raised);
    return;
  }
  // From here the original is owned. If any step below fails, the original is dropped and that
  // step's own error (a MemoryError, say) stays set.
  Ref original(raised);
  Ref message(PyObject_Str(original.get()));
  if (!message) return;
  Ref text(PyUnicode_FromFormat("argument '%s': %U", name, message.get()));
  if (!text) return;
  Ref wrapped(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  if (!wrapped) return;
  // release() hands the reference to PyException_SetCause, which takes it over.
  PyException_SetCause(wrapped.get(), original.release());
  PyErr_SetRaisedException(wrapped.release());
}

bool type_mismatch(PyObject* o, const char* kind) {
  // If the qualified name cannot be had, that failure's exception is what stays set.
  Ref qualname(PyType_GetQualName(Py_TYPE(o)));
  if (!qualname) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(), kind);
  return false;
}

namespace {

bool out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

// An integer in [0, max]; beyond the signed 64-bit range the interpreter's OverflowError.
bool to_bounded(PyObject* o, long long max, long long& out) {
  // PyNumber_Index accepts ints and objects with __index__, and raises TypeError for a float.
  Ref index(PyNumber_Index(o));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is a valid value, so only PyErr_Occurred tells that it is an error.
  if (value == -1 && PyErr_Occurred()) return false;
  // Negatives fail the same way as values too large. For example, to_byte(256) fails because 256 >
  // 0xFF.
  if (value < 0 || value > max) return out_of_range();
  out = value;
  return true;
}

bool is_numpy_bool_type(PyTypeObject* type) {
  Ref name(PyType_GetName(type));
  // A failing name or __module__ lookup is cleared and counts as "not a numpy boolean", so the
  // caller then raises its own type mismatch.
  if (!name) return (PyErr_Clear(), false);
  if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
      PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0) {
    return false;
  }
  Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) return (PyErr_Clear(), false);
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

}  // namespace

talvik::utf8::CodeUnits units_of(PyObject* str) noexcept {
  // The kind (1, 2 or 4 bytes per unit) tells the core how wide each unit of data is.
  return {PyUnicode_DATA(str), static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)),
          static_cast<std::uint8_t>(PyUnicode_KIND(str))};
}

// 'utf-8', the str, the first run of surrogates, "surrogates not allowed":
// what str.encode() reports.
bool refuse_surrogates(PyObject* str) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  const auto is_surrogate = [&](Py_ssize_t i) { return Py_UNICODE_IS_SURROGATE(PyUnicode_READ(kind, data, i)); };
  Py_ssize_t start = 0;
  while (start < n && !is_surrogate(start)) ++start;
  // The caller must already know the str holds a surrogate; finding none is reported as an
  // internal failure.
  if (start == n) {
    raise_internal_failure("a str taken to hold a surrogate holds none");
    return false;
  }
  Py_ssize_t end = start + 1;
  while (end < n && is_surrogate(end)) ++end;
  Ref error(PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-8", str, start, end,
                                  "surrogates not allowed"));
  // If the exception object cannot be built, the error from building it stays set instead.
  if (error) PyErr_SetObject(PyExc_UnicodeEncodeError, error.get());
  return false;
}

bool to_text(PyObject* o, Text& out) {
  if (!PyUnicode_Check(o)) return type_mismatch(o, "str");
  const talvik::utf8::CodeUnits units = units_of(o);
  // A compact ASCII str stores its one-byte units, which are already valid UTF-8, so the view
  // borrows the str's storage and is valid only while that str lives.
  if (PyUnicode_IS_ASCII(o)) {
    out.view = std::string_view(static_cast<const char*>(units.data), units.length);
    return true;
  }
  if (talvik::utf8::has_surrogate(units)) return refuse_surrogates(o);
  talvik::utf8::append_utf8(out.owned, units);
  out.view = out.owned;
  return true;
}

bool to_str(PyObject* o) { return PyUnicode_Check(o) || type_mismatch(o, "str"); }

bool to_char(PyObject* o, char32_t& out) {
  Text utf8;
  // to_text is used for its type check and surrogate refusal. Because the length is checked
  // afterwards, a one-character lone surrogate raises UnicodeEncodeError, not ValueError.
  if (!to_text(o, utf8)) return false;
  if (PyUnicode_GET_LENGTH(o) != 1) {
    PyErr_SetString(PyExc_ValueError, "expected a string of length 1");
    return false;
  }
  out = static_cast<char32_t>(PyUnicode_READ_CHAR(o, 0));
  return true;
}

// 0, 1 and None are refused: a flag is never guessed from another type.
bool to_flag(PyObject* o, bool& out) {
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  PyTypeObject* type = Py_TYPE(o);
  if (!is_numpy_bool_type(type)) return type_mismatch(o, "bool");
  // The type's own nb_bool slot is called directly rather than through generic truth testing.
  auto truth = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
  if (truth == nullptr) {
    Ref qualname(PyType_GetQualName(type));
    if (qualname) {
      PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion", qualname.get());
    }
    return false;
  }
  const int value = truth(o);
  // A negative result means the slot raised.
  if (value < 0) return false;
  out = value != 0;
  return true;
}

bool to_count(PyObject* o, std::uint64_t& out) {
  Ref index(PyNumber_Index(o));
  if (!index) return false;
  // Negative or too-large values raise the interpreter's OverflowError here.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_token_id(PyObject* o, std::uint32_t& out) {
  long long value = 0;
  if (!to_bounded(o, 0xFFFFFFFFLL, value)) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool to_byte(PyObject* o, std::uint8_t& out) {
  long long value = 0;
  if (!to_bounded(o, 0xFF, value)) return false;
  out = static_cast<std::uint8_t>(value);
  return true;
}

bool to_triple(PyObject* o, std::array<PyObject*, 3>& out) {
  if (!PyTuple_Check(o)) return type_mismatch(o, "tuple");
  const Py_ssize_t n = PyTuple_GET_SIZE(o);
  if (n != 3) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", n);
    return false;
  }
  for (Py_ssize_t i = 0; i < 3; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(o, i);
  return true;
}

bool to_dict(PyObject* o) { return PyDict_Check(o) || type_mismatch(o, "dict"); }

bool to_morpheme_map(PyObject* dict, talvik::MorphemeMap& out) {
  // The dict's size is known up front, so the map is sized once.
  out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  return for_each_entry(dict, [&](PyObject* key, PyObject* value) {
    Text k, v;
    if (!to_text(key, k) || !to_text(value, v)) return false;
    // take() moves owned UTF-8 when there is any, and otherwise copies the view.
    out.insert(k.take(), v.take());
    return true;
  });
}

bool to_level(PyObject* o, talvik::NormalizationLevel& out) {
  // A null slot means the argument was omitted.
  if (o == nullptr) {
    out = talvik::NormalizationLevel::Medium;
    return true;
  }
  Text name;
  if (!to_text(o, name)) return false;
  out = talvik::parse_level(name.view);
  return true;
}

// ===========================================================================
// Results
// ===========================================================================

bool to_units(PyObject* o, talvik::utf8::CodeUnits& out) {
  if (!PyUnicode_Check(o)) return type_mismatch(o, "str");
  out = units_of(o);
  // The short-circuit returns true when there are no surrogates; otherwise refuse_surrogates
  // raises and returns false.
  return !talvik::utf8::has_surrogate(out) || refuse_surrogates(o);
}

bool to_text_list(PyObject* o, TextList& out) {
  std::size_t size_hint = 0;
  return for_each_item(
      o,
      [&](PyObject* item) {
        // for_each_item fills size_hint before the first call, so room is reserved exactly once,
        // when the first item arrives.
        if (out.units.empty() && size_hint > 0) {
          out.units.reserve(size_hint);
          out.owners.reserve(size_hint);
        }
        talvik::utf8::CodeUnits units;
        if (!to_units(item, units)) return false;
        // The strong reference keeps each str's storage alive even if the sequence later drops the
        // item.
        out.owners.emplace_back(Py_NewRef(item));
        out.units.push_back(units);
        return true;
      },
      &size_hint);
}

PyObject* str_result(const talvik::utf8::WideText& text) {
  // PyUnicode_New picks the unit width from max_char. text.units.size() bytes are then copied
  // verbatim, so they must already be laid out in that width.
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.length), static_cast<Py_UCS4>(text.max_class));
  if (str != nullptr) std::memcpy(PyUnicode_DATA(str), text.units.data(), text.units.size());
  return str;
}

PyObject* str_result(std::string_view utf8) {
  // ASCII bytes are their own code points, so a one-byte ASCII str takes them with no decoding.
  if (talvik::utf8::is_ascii(utf8)) {  // already in its final form: one copy
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(utf8.size()), 0x7F);
    if (str != nullptr) std::memcpy(PyUnicode_DATA(str), utf8.data(), utf8.size());
    return str;
  }
  return str_result(talvik::utf8::to_wide(utf8));
}

namespace {

template <class Unit, class Char>
void narrow_into(PyObject* str, std::basic_string_view<Char> text) noexcept {
  auto* w = static_cast<Unit*>(PyUnicode_DATA(str));
  // Each unit is cast down to Unit, which is lossless only because the str's width came from
  // max_char.
  for (std::size_t i = 0; i < text.size(); ++i) w[i] = static_cast<Unit>(text[i]);
}

// The str of code points of any unit width (see the overloads in args.hpp).
template <class Char>
PyObject* units_str(PyObject* source, std::basic_string_view<Char> text, char32_t max_char) {
  // The kernel met a surrogate in source, so the result is refused just as str.encode() would
  // refuse source.
  if (max_char == talvik::utf8::kHoldsSurrogate) {
    refuse_surrogates(source);
    return nullptr;
  }
  // max_char 0xE9 gives one-byte units, 0x3B1 gives two-byte units, and anything above 0xFFFF
  // gives four-byte units.
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), static_cast<Py_UCS4>(max_char));
  if (str == nullptr) return nullptr;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND: narrow_into<Py_UCS1>(str, text); break;
    case PyUnicode_2BYTE_KIND: narrow_into<Py_UCS2>(str, text); break;
    default:
      // 32-bit input already matches the four-byte layout and is copied in one go; 16-bit input is
      // widened unit by unit.
      if constexpr (sizeof(Char) == sizeof(Py_UCS4)) {
        std::memcpy(PyUnicode_DATA(str), text.data(), text.size() * sizeof(Char));
      } else {
        narrow_into<Py_UCS4>(str, text);
      }
      break;
  }
  return str;
}

}  // namespace

PyObject* str_result(PyObject* source, std::u32string_view text, char32_t max_char) {
  return units_str(source, text, max_char);
}

PyObject* str_result(std::u32string_view text, char32_t max_char) {
  // There is no source str here to name in a UnicodeEncodeError, so a surrogate is reported as an
  // internal failure instead.
  if (max_char == talvik::utf8::kHoldsSurrogate) {
    raise_internal_failure("a text made from UTF-8 holds a surrogate");
    return nullptr;
  }
  return units_str(nullptr, text, max_char);
}

PyObject* str_result(PyObject* source, std::u16string_view text, char32_t max_char) {
  return units_str(source, text, max_char);
}

}  // namespace binding
