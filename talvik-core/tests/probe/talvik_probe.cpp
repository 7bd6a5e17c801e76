// A test-only extension module that reaches core operations Python cannot
// reach through the shipped module: the span scanners, the span protector and
// an encoder with protection options. Built with the core tests, never installed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/protect.hpp"
#include "talvik/codec/encoder.hpp"
#include "talvik/tokenizer/tokenizer.hpp"

namespace {

// Borrows the UTF-8 buffer that CPython keeps inside the str object, so the view is valid only
// while str stays alive. On failure a Python exception is already set and false is returned.
bool utf8_of(PyObject* str, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// Strict decoding: returns a new reference, or nullptr with an exception set if the bytes are not
// valid UTF-8.
PyObject* str_of(std::string_view utf8) {
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
}

// scan(kind, text) -> [(start, end), ...] in code points, every match left to right.
PyObject* scan(PyObject*, PyObject* args) {
  int kind = 0;
  PyObject* text = nullptr;
  if (!PyArg_ParseTuple(args, "iU", &kind, &text)) return nullptr;
  // Only 0..3 are accepted before the cast to SpanKind, so no out-of-range enum value reaches
  // find_all_spans.
  if (kind < 0 || kind > 3) {
    PyErr_SetString(PyExc_ValueError, "kind must be 0..3");
    return nullptr;
  }
  std::string_view s;
  if (!utf8_of(text, s)) return nullptr;
  const auto matches = talvik::find_all_spans(static_cast<talvik::SpanKind>(kind), s);
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  // find_all_spans reports byte offsets, which are turned into code points by counting each byte
  // that is not a continuation byte (10xxxxxx). The counter only moves forward, so every target
  // must be at or after the one before. Example: in "éa" (C3 A9 61), a match over bytes 2..3
  // becomes (1, 2).
  std::size_t byte = 0, chars = 0;
  const auto advance_to = [&](std::size_t target) {
    for (; byte < target; ++byte) chars += (static_cast<unsigned char>(s[byte]) & 0xC0) != 0x80;
    return chars;
  };
  for (const auto& m : matches) {
    const std::size_t start = advance_to(m.start);
    const std::size_t end = advance_to(m.end);
    PyObject* item = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end));
    // Py_XDECREF covers an item that failed to build, and the partly filled list is released too.
    if (item == nullptr || PyList_Append(list, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return list;
}

// protect(text, urls, emails, paths) -> (protected text, restored text)
PyObject* protect(PyObject*, PyObject* args) {
  PyObject* text = nullptr;
  int urls = 0, emails = 0, paths = 0;
  if (!PyArg_ParseTuple(args, "Uppp", &text, &urls, &emails, &paths)) return nullptr;
  std::string_view s;
  if (!utf8_of(text, s)) return nullptr;
  // The protector is built fresh for each call, and restore runs on the same protector that
  // produced protected_text. Returning both strings lets a test compare the restored text with its
  // input.
  talvik::SpanProtector protector(urls != 0, emails != 0, paths != 0);
  const std::string protected_text = protector.protect(s);
  const std::string restored = protector.restore(protected_text);
  PyObject* a = str_of(protected_text);
  // The second string is built only if the first one succeeded. In either failure a is released
  // and the pending exception is returned as nullptr.
  PyObject* b = a ? str_of(restored) : nullptr;
  if (b == nullptr) {
    Py_XDECREF(a);
    return nullptr;
  }
  // "N" steals the references to a and b, so no decref follows.
  return Py_BuildValue("(NN)", a, b);
}

// PyCapsule_New, PyCapsule_GetPointer and the destructor must all use this exact name. GetPointer
// fails on a capsule that has any other name.
constexpr const char* kCapsuleName = "talvik_probe.Encoder";

// The capsule's destructor runs when its last reference goes. It deletes the encoder that
// encoder() created.
void free_encoder(PyObject* capsule) {
  delete static_cast<talvik::SarfEncoder*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// encoder(map, level="medium", *, protect_urls, protect_emails, protect_paths,
//         preserve_emoji, strip_control_chars, max_input_length) -> capsule
PyObject* encoder(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"map",           "level",          "protect_urls",        "protect_emails",
                                 "protect_paths", "preserve_emoji", "strip_control_chars", "max_input_length",
                                 nullptr};
  PyObject* map = nullptr;
  const char* level = "medium";
  int urls = 0, emails = 0, paths = 0, emoji = 0, strip = 1;
  PyObject* max_len = Py_None;
  // O! accepts only a dict. level is optional, and everything after $ is keyword-only. The p flags
  // are truth tests: strip defaults to true and the other flags to false.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|s$pppppO", const_cast<char**>(kwlist), &PyDict_Type, &map,
                                   &level, &urls, &emails, &paths, &emoji, &strip, &max_len)) {
    return nullptr;
  }
  talvik::MorphemeMap morphemes;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  // PyDict_Next gives borrowed references. The first key or value that is not a str raises
  // TypeError.
  while (PyDict_Next(map, &pos, &key, &value)) {
    std::string_view k, v;
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "map must be dict[str, str]");
      return nullptr;
    }
    if (!utf8_of(key, k) || !utf8_of(value, v)) return nullptr;
    morphemes.insert(std::string(k), std::string(v));
  }
  talvik::EncoderOptions options;
  options.protect_urls = urls != 0;
  options.protect_emails = emails != 0;
  options.protect_paths = paths != 0;
  options.preserve_emoji = emoji != 0;
  options.strip_control_chars = strip != 0;
  // None leaves max_input_length at its EncoderOptions default. PyLong_AsSize_t returns (size_t)-1
  // with an exception for negative values, values too large or non-ints.
  if (max_len != Py_None) {
    const std::size_t limit = PyLong_AsSize_t(max_len);
    if (limit == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
    options.max_input_length = limit;
  }
  auto owned = std::make_unique<talvik::SarfEncoder>(
      morphemes, talvik::Normalizer(talvik::parse_level(level)), options);
  // Ownership passes to the capsule only when PyCapsule_New succeeds. Otherwise unique_ptr deletes
  // the encoder as the function returns.
  PyObject* capsule = PyCapsule_New(owned.get(), kCapsuleName, free_encoder);
  if (capsule != nullptr) owned.release();
  return capsule;
}

// encode(encoder, text) -> str
PyObject* encode(PyObject*, PyObject* args) {
  PyObject* capsule = nullptr;
  PyObject* text = nullptr;
  if (!PyArg_ParseTuple(args, "OU", &capsule, &text)) return nullptr;
  // GetPointer sets an exception and returns nullptr if the object is not a capsule with
  // kCapsuleName.
  auto* enc = static_cast<talvik::SarfEncoder*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (enc == nullptr) return nullptr;
  std::string_view s;
  if (!utf8_of(text, s)) return nullptr;
  return str_of(enc->encode(s));
}

// piece_cache(directory, texts, passes=1) -> (lookups, hits, entries, footprint, bound)
// The tokenizer of `directory` encodes the texts `passes` times on this
// thread, starting from a cache of its own; its counters afterwards, and
// what the cache may occupy at most.
PyObject* piece_cache(PyObject*, PyObject* args) {
  const char* directory = nullptr;
  PyObject* texts = nullptr;
  int passes = 1;
  // "s" rejects directory strings that contain NUL, and O! requires a real list.
  if (!PyArg_ParseTuple(args, "sO!|i", &directory, &PyList_Type, &texts, &passes)) return nullptr;
  auto tokenizer = talvik::TalvikTokenizer::from_pretrained(directory);
  // A failed load becomes a ValueError that carries the CoreError's full text.
  if (!tokenizer) {
    PyErr_SetString(PyExc_ValueError, tokenizer.error().text().c_str());
    return nullptr;
  }
  std::vector<std::string_view> views;
  // The views borrow each str's UTF-8 buffer. They stay valid because args keeps the list, and the
  // list keeps its strings, alive for the whole call.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); ++i) {
    std::string_view s;
    if (!PyUnicode_Check(PyList_GET_ITEM(texts, i)) || !utf8_of(PyList_GET_ITEM(texts, i), s)) {
      // If utf8_of failed, its own exception is kept. TypeError is set only for an item that is
      // not a str.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "texts must be a list of str");
      return nullptr;
    }
    views.push_back(s);
  }
  // The encoded tokens are discarded, since only the cache counters matter. With passes of 0 or
  // less nothing is encoded.
  for (int pass = 0; pass < passes; ++pass) {
    for (const std::string_view text : views) static_cast<void>(tokenizer->encode(text, false));
  }
  const talvik::PieceCacheStats stats = tokenizer->piece_cache_stats();
  // K takes unsigned long long and n takes Py_ssize_t. The bound is read from the tokenizer class,
  // not from this instance.
  return Py_BuildValue("(KKnnn)", static_cast<unsigned long long>(stats.lookups),
                       static_cast<unsigned long long>(stats.hits), static_cast<Py_ssize_t>(stats.entries),
                       static_cast<Py_ssize_t>(stats.footprint),
                       static_cast<Py_ssize_t>(talvik::TalvikTokenizer::piece_cache_bound()));
}

PyMethodDef kMethods[] = {
    {"scan", scan, METH_VARARGS, "scan(kind, text): every match of a span pattern, as code-point offsets"},
    {"protect", protect, METH_VARARGS, "protect(text, urls, emails, paths): (protected, restored)"},
    {"encoder", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encoder)), METH_VARARGS | METH_KEYWORDS,
     "encoder(map, level='medium', **options): a core encoder"},
    {"encode", encode, METH_VARARGS, "encode(encoder, text)"},
    {"piece_cache", piece_cache, METH_VARARGS,
     "piece_cache(directory, texts, passes=1): a tokenizer's piece-cache counters after encoding the texts"},
    {nullptr, nullptr, 0, nullptr},
};

// The name must match the suffix of PyInit__talvik_probe. An m_size of -1 means the module has no
// per-module state block.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_talvik_probe", nullptr, -1, kMethods,
                       nullptr,               nullptr,         nullptr, nullptr};

}  // namespace

// CPython finds this entry point by name: PyInit_ followed by the module name _talvik_probe.
PyMODINIT_FUNC PyInit__talvik_probe() { return PyModule_Create(&kModule); }
