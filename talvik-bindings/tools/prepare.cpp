// prepare(tok, text_or_texts): a TalvikTokenizer's text preparation on its
// own, for models that hold only its merges (a tokenizer.json export). The
// tokenizer is an instance of tessarline._tessarline's class; this module is
// built from the same sources, so it reads the instance as that module does,
// with shared access.
#include "args.hpp"
#include "instance.hpp"
#include "module.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "talvik/tokenizer/tokenizer.hpp"

namespace tools {

namespace {

using binding::Access;
using binding::Bound;
using binding::ReleasedLock;
using binding::TextList;
using talvik::TalvikTokenizer;

// Parameter names in positional order; bound[0] is the tokenizer and bound[1] the text or texts.
constexpr const char* const kPrepareParams[] = {"tok", "text_or_texts"};

// An exact type match, so a subclass instance is not accepted; any other object is handed to
// binding::type_mismatch and its result is returned.
bool to_tokenizer(PyObject* o) {
  return Py_IS_TYPE(o, tokenizer_type()) || binding::type_mismatch(o, "TalvikTokenizer");
}

// The str is converted to code units while the interpreter lock is held. Preparation runs with it
// released, and the std::string becomes a Python str only after the ReleasedLock scope has ended
// and the lock is back.
PyObject* prepare_one(const TalvikTokenizer& tokenizer, PyObject* text) {
  talvik::utf8::CodeUnits units;
  if (!binding::convert("text_or_texts", [&] { return binding::to_units(text, units); })) return nullptr;
  std::string prepared;
  {
    ReleasedLock released;
    tokenizer.prepare(units, prepared);
  }
  return binding::str_result(prepared);
}

// Every item is converted before the lock is released, because items are Python objects that must
// not be read without it; preparation then works only on the converted units.
PyObject* prepare_list(const TalvikTokenizer& tokenizer, PyObject* texts) {
  TextList list;
  if (!binding::convert("text_or_texts", [&] { return binding::to_text_list(texts, list); })) return nullptr;
  std::vector<std::string> prepared;
  {
    ReleasedLock released;
    prepared = tokenizer.prepare_batch(list.units);
  }
  return binding::list_of(prepared, binding::str_of);
}

// A str goes to prepare_one and any other object to prepare_list. The shared Access lives until
// return, so it covers the work done with the lock released.
PyObject* prepare(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = binding::parameters("prepare()", kPrepareParams, 2);
  Bound<2> bound;
  if (!binding::bind(kParams, args, nargs, kwnames, bound)) return nullptr;
  if (!binding::convert("tok", [&] { return to_tokenizer(bound[0]); })) return nullptr;
  Access access;
  if (!access.shared(bound[0])) return nullptr;
  const auto& tokenizer = binding::core_of<TalvikTokenizer>(bound[0]);
  return PyUnicode_Check(bound[1]) ? prepare_one(tokenizer, bound[1]) : prepare_list(tokenizer, bound[1]);
}

// The str/list split described here matches the PyUnicode_Check dispatch in prepare.
constexpr const char kPrepareDoc[] =
    "prepare(tok, text_or_texts)\n--\n\n"
    "The text a tokenizer's byte-pair merges start from: its normalization (tatweel, zero-width,\n"
    "bidirectional-formatting and control characters removed), then each morpheme of its table\n"
    "replaced by its code character, exactly as TalvikTokenizer.encode does.\n\n"
    "A tokenizer.json written by tessarline.hf.export_tokenizer_json expects such text. A str gives\n"
    "a str; a list (any sequence but a str) of str gives a list, prepared with the GIL released.";

}  // namespace

PyMethodDef prepare_def = binding::fast_method<prepare>("prepare", kPrepareDoc);

}  // namespace tools
