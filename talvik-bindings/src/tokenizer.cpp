// TalvikTokenizer: construction, the directory loader and writer, encoding and
// decoding. Arguments are converted with the interpreter lock held; the core
// runs with it released (the tokenizer is immutable and the call holds shared
// access), so data-loader threads encode in parallel; results are built once
// the lock is back.
#include "args.hpp"
#include "docs.hpp"
#include "instance.hpp"
#include "module.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvik/text/utf8.hpp"
#include "talvik/tokenizer/tokenizer.hpp"

namespace binding {

namespace {

using talvik::TalvikTokenizer;
using Ids = std::vector<std::uint32_t>;

// Each table lists names in slot order. The last argument of parameters differs per method (0 for
// __new__, 1 elsewhere), and every flag named after that count is read through to_flag_or.
constexpr const char* const kNewParams[] = {"vocab", "merges", "morpheme_map"};
constexpr const char* const kPathParam[] = {"path"};
constexpr const char* const kEncodeParams[] = {"text", "add_special_tokens"};
constexpr const char* const kEncodeBatchParams[] = {"texts", "add_special_tokens", "padding"};
constexpr const char* const kDecodeParams[] = {"ids", "skip_special_tokens"};
constexpr const char* const kDecodeBatchParams[] = {"batch_ids", "skip_special_tokens"};
constexpr const char* const kTextParam[] = {"text"};
constexpr const char* const kSaveParams[] = {"path", "encrypt"};

// ---- conversions ------------------------------------------------------------------

// An omitted flag takes its default.
bool to_flag_or(PyObject* o, bool fallback, bool& out) {
  // A null slot means the caller left the argument out, so the default is used. Anything else,
  // even None, goes to to_flag.
  if (o == nullptr) {
    out = fallback;
    return true;
  }
  return to_flag(o, out);
}

// An omitted argument and an explicit None count the same, so TalvikTokenizer(vocab=None) equals
// TalvikTokenizer().
bool is_none(PyObject* o) { return o == nullptr || o == Py_None; }

bool to_vocab(PyObject* o, std::vector<TalvikTokenizer::VocabEntry>& out) {
  // Only a dict gets a reservation, because its size is known before iteration. Other mappings
  // grow as entries arrive.
  if (PyDict_Check(o)) out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
  return for_each_entry(o, [&](PyObject* key, PyObject* value) {
    Text text;
    std::uint32_t id = 0;
    if (!to_text(key, text) || !to_token_id(value, id)) return false;
    // take() moves the key's text out of the Text into the entry, paired with its converted id.
    out.emplace_back(text.take(), id);
    return true;
  });
}

// A byte sequence: bytes directly, any other sequence item by item.
bool to_byte_string(PyObject* o, std::string& out) {
  // Only an exact bytes object is copied in one step. Anything else, a bytes subclass included, is
  // read item by item, each item through to_byte.
  if (PyBytes_CheckExact(o)) {
    out.assign(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return true;
  }
  return for_each_item(o, [&](PyObject* item) {
    std::uint8_t byte = 0;
    if (!to_byte(item, byte)) return false;
    out.push_back(static_cast<char>(byte));
    return true;
  });
}

// (left, right, result) triples; each rule's rank is its position.
bool to_merges(PyObject* o, std::vector<talvik::MergeRule>& out) {
  // for_each_item fills size_hint through the pointer. The reservation happens inside the
  // callback, on the first item while out is still empty, once the hint is known.
  std::size_t size_hint = 0;
  return for_each_item(
      o,
      [&](PyObject* item) {
        if (out.empty() && size_hint > 0) out.reserve(size_hint);
        std::array<PyObject*, 3> parts{};
        if (!to_triple(item, parts)) return false;
        talvik::MergeRule rule;
        // The rank is the count of rules already accepted, so the first triple gets rank 0 and the
        // third rank 2. A bad triple fails the whole call, so ranks never skip.
        rule.rank = static_cast<std::uint32_t>(out.size());
        if (!to_byte_string(parts[0], rule.pair.first) || !to_byte_string(parts[1], rule.pair.second) ||
            !to_byte_string(parts[2], rule.result)) {
          return false;
        }
        out.push_back(std::move(rule));
        return true;
      },
      &size_hint);
}

bool to_morpheme_table(PyObject* o, talvik::MorphemeMap& out) {
  if (PyDict_Check(o)) out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
  return for_each_entry(o, [&](PyObject* key, PyObject* value) {
    Text morpheme;
    char32_t code = 0;
    if (!to_text(key, morpheme) || !to_char(value, code)) return false;
    // The value becomes a single code point, and the map stores that character as UTF-8, keyed by
    // the morpheme's text.
    out.insert(morpheme.take(), talvik::utf8::from_code_point(code));
    return true;
  });
}

bool to_ids(PyObject* o, Ids& out) {
  std::size_t size_hint = 0;
  return for_each_item(
      o,
      [&](PyObject* item) {
        if (out.empty() && size_hint > 0) out.reserve(size_hint);
        std::uint32_t id = 0;
        if (!to_token_id(item, id)) return false;
        out.push_back(id);
        return true;
      },
      &size_hint);
}

bool to_id_lists(PyObject* o, std::vector<Ids>& out) {
  // emplace_back appends an empty list that to_ids then fills. A failure partway leaves that list
  // partial, but the whole conversion fails with it.
  return for_each_item(o, [&](PyObject* item) { return to_ids(item, out.emplace_back()); });
}

// ---- results ----------------------------------------------------------------------------

PyObject* id_list(const Ids& ids) {
  // Every id gets a fresh int from PyLong_FromUnsignedLong. There is no shared cache here like
  // id_object's in token_batch.hpp.
  return list_of(ids, [](std::uint32_t id) { return PyLong_FromUnsignedLong(id); });
}

// Runs `op` on the core with the interpreter lock released.
template <class Op>
auto unlocked(Op op) {
  // The lock is released for op alone and taken back when released leaves scope, before the result
  // is returned. So op must touch no Python object, only data converted beforehand.
  ReleasedLock released;
  return op();
}

// The shape of every instance method: bind the arguments, take shared access
// to the instance, then `body(bound, tokenizer)` converts, runs and builds.
template <std::size_t N, class Body>
PyObject* tokenizer_method(const Params<N>& params, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, Body body) {
  Bound<N> bound;
  // Arguments are bound before access is taken, so a binding error never touches the instance. The
  // access then lasts through body, including its unlocked core call.
  if (!bind(params, args, nargs, kwnames, bound)) return nullptr;
  Access access;
  if (!access.shared(self)) return nullptr;
  return body(bound, core_of<TalvikTokenizer>(self));
}

// ---- construction and files ---------------------------------------------------------------

// TalvikTokenizer(vocab=None, merges=None, morpheme_map=None)
PyObject* tokenizer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr auto kParams = parameters("TalvikTokenizer.__new__()", kNewParams, 0);
  Bound<3> bound;
  // This bind overload takes the tuple and dict that tp_new receives, not the vectorcall
  // arguments.
  if (!bind(kParams, args, kwargs, bound)) return nullptr;
  std::vector<TalvikTokenizer::VocabEntry> vocab;
  std::vector<talvik::MergeRule> merges;
  talvik::MorphemeMap morphemes;
  // Each omitted or None argument leaves its container empty, so TalvikTokenizer() builds the core
  // from three empty containers.
  if (!convert("vocab", [&] { return is_none(bound[0]) || to_vocab(bound[0], vocab); }) ||
      !convert("merges", [&] { return is_none(bound[1]) || to_merges(bound[1], merges); }) ||
      !convert("morpheme_map", [&] { return is_none(bound[2]) || to_morpheme_table(bound[2], morphemes); })) {
    return nullptr;
  }
  // The instance takes the type __new__ was called on, so a subclass gets its own type, unlike
  // from_pretrained below.
  return wrap(type, new TalvikTokenizer(std::move(vocab), std::move(merges), std::move(morphemes)));
}

// Registered with METH_STATIC, so the first argument carries no instance and is ignored.
PyObject* tokenizer_from_pretrained(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("TalvikTokenizer.from_pretrained()", kPathParam, 1);
  Bound<1> bound;
  if (!bind(kParams, args, nargs, kwnames, bound)) return nullptr;
  Text path;
  if (!convert("path", [&] { return to_text(bound[0], path); })) return nullptr;
  // The directory is read with the lock released. path lives in this frame, so its view stays
  // valid for the whole call.
  auto loaded = unlocked([&] { return TalvikTokenizer::from_pretrained(path.view); });
  // A failed load is a ValueError here, where the codec's file loaders raise OSError.
  if (!loaded) return raise_core_error(PyExc_ValueError, loaded.error());
  // The loaded tokenizer is moved into a heap instance of the type stored at registration.
  return wrap(state().tokenizer_type, new TalvikTokenizer(std::move(*loaded)));
}

PyObject* tokenizer_save_pretrained(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("TalvikTokenizer.save_pretrained()", kSaveParams, 1);
  return tokenizer_method(kParams, self, args, nargs, kwnames,
                          [](const Bound<2>& bound, const TalvikTokenizer& tokenizer) -> PyObject* {
    Text path;
    bool encrypt = false;
    if (!convert("path", [&] { return to_text(bound[0], path); }) ||
        !convert("encrypt", [&] { return to_flag_or(bound[1], false, encrypt); })) {
      return nullptr;
    }
    // The directory is written with the lock released, and encrypt defaults to false when omitted.
    auto saved = unlocked([&] { return tokenizer.save_pretrained(path.view, encrypt); });
    if (!saved) return raise_core_error(PyExc_ValueError, saved.error());
    Py_RETURN_NONE;
  });
}

// ---- encoding and decoding --------------------------------------------------------------------

PyObject* tokenizer_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("TalvikTokenizer.encode()", kEncodeParams, 1);
  return tokenizer_method(kParams, self, args, nargs, kwnames,
                          [](const Bound<2>& bound, const TalvikTokenizer& tokenizer) -> PyObject* {
    talvik::utf8::CodeUnits text;
    bool add_special_tokens = true;
    if (!convert("text", [&] { return to_units(bound[0], text); }) ||
        !convert("add_special_tokens", [&] { return to_flag_or(bound[1], true, add_special_tokens); })) {
      return nullptr;
    }
    // The core returns its ids with the lock released. The list of int is built only after the
    // lock is back.
    return id_list(unlocked([&] { return tokenizer.encode(text, add_special_tokens); }));
  });
}

PyObject* tokenizer_encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("TalvikTokenizer.encode_batch()", kEncodeBatchParams, 1);
  return tokenizer_method(kParams, self, args, nargs, kwnames,
                          [](const Bound<3>& bound, const TalvikTokenizer& tokenizer) -> PyObject* {
    TextList texts;
    bool add_special_tokens = true;
    bool padding = false;
    if (!convert("texts", [&] { return to_text_list(bound[0], texts); }) ||
        !convert("add_special_tokens", [&] { return to_flag_or(bound[1], true, add_special_tokens); }) ||
        !convert("padding", [&] { return to_flag_or(bound[2], false, padding); })) {
      return nullptr;
    }
    // The whole batch runs in one unlocked call, with padding handled by the core. list_of then
    // turns each row into a list through id_list.
    const auto batch = unlocked([&] { return tokenizer.encode_batch(texts.units, add_special_tokens, padding); });
    return list_of(batch, id_list);
  });
}

PyObject* tokenizer_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("TalvikTokenizer.decode()", kDecodeParams, 1);
  return tokenizer_method(kParams, self, args, nargs, kwnames,
                          [](const Bound<2>& bound, const TalvikTokenizer& tokenizer) -> PyObject* {
    Ids ids;
    bool skip_special_tokens = true;
    if (!convert("ids", [&] { return to_ids(bound[0], ids); }) ||
        !convert("skip_special_tokens", [&] { return to_flag_or(bound[1], true, skip_special_tokens); })) {
      return nullptr;
    }
    // decode writes the text into the scratch buffer and its largest character into max_char, and
    // str_result receives both. max_char starts at 0 for the case where nothing is written.
    talvik::scratch::Buffer text;
    char32_t max_char = 0;
    unlocked([&] { tokenizer.decode(ids, skip_special_tokens, text.text(), max_char); });
    return str_result(text.text(), max_char);
  });
}

PyObject* tokenizer_decode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("TalvikTokenizer.decode_batch()", kDecodeBatchParams, 1);
  return tokenizer_method(kParams, self, args, nargs, kwnames,
                          [](const Bound<2>& bound, const TalvikTokenizer& tokenizer) -> PyObject* {
    std::vector<Ids> lists;
    bool skip_special_tokens = true;
    if (!convert("batch_ids", [&] { return to_id_lists(bound[0], lists); }) ||
        !convert("skip_special_tokens", [&] { return to_flag_or(bound[1], true, skip_special_tokens); })) {
      return nullptr;
    }
    // The spans only view lists, which outlives the core call and the result building in this
    // frame.
    const std::vector<std::span<const std::uint32_t>> spans(lists.begin(), lists.end());
    const talvik::BatchResults texts = unlocked([&] { return tokenizer.decode_batch(spans, skip_special_tokens); });
    // Each text is paired with its own max_chars entry, in the order of the input lists.
    return new_list(texts.size(), [&](std::size_t i) { return str_result(texts[i], texts.max_chars[i]); });
  });
}

PyObject* tokenizer_tokenize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("TalvikTokenizer.tokenize()", kTextParam, 1);
  return tokenizer_method(kParams, self, args, nargs, kwnames,
                          [](const Bound<1>& bound, const TalvikTokenizer& tokenizer) -> PyObject* {
    talvik::utf8::CodeUnits text;
    if (!convert("text", [&] { return to_units(bound[0], text); })) return nullptr;
    // The tokens come back from the unlocked call and become a list of str through str_of.
    return list_of(unlocked([&] { return tokenizer.tokenize(text); }), str_of);
  });
}

// ---- vocab_size, repr ---------------------------------------------------------------------------

PyObject* tokenizer_vocab_size(PyObject* self, void*) {
  Access access;
  if (!access.shared(self)) return nullptr;
  // Even this getter takes shared access before reading the core, like every method.
  return PyLong_FromSize_t(core_of<TalvikTokenizer>(self).vocab_size());
}

PyObject* tokenizer_repr(PyObject* self) {
  Access access;
  if (!access.shared(self)) return nullptr;
  // vocab_size() yields a size, formatted with %zu into the repr, for example
  // TalvikTokenizer(vocab_size=50000).
  return PyUnicode_FromFormat("TalvikTokenizer(vocab_size=%zu)", core_of<TalvikTokenizer>(self).vocab_size());
}

// ---- the type ---------------------------------------------------------------------------------

PyMethodDef tokenizer_methods[] = {
    fast_method<tokenizer_from_pretrained>("from_pretrained", docs::kTokenizerFromPretrained, METH_STATIC),
    fast_method<tokenizer_encode>("encode", docs::kTokenizerEncode),
    fast_method<tokenizer_encode_batch>("encode_batch", docs::kTokenizerEncodeBatch),
    fast_method<tokenizer_decode>("decode", docs::kTokenizerDecode),
    fast_method<tokenizer_decode_batch>("decode_batch", docs::kTokenizerDecodeBatch),
    fast_method<tokenizer_tokenize>("tokenize", docs::kTokenizerTokenize),
    fast_method<tokenizer_save_pretrained>("save_pretrained", docs::kTokenizerSavePretrained),
    {nullptr, nullptr, 0, nullptr},
};

// The setter is null, so vocab_size is read-only, and assigning to it raises AttributeError.
PyGetSetDef tokenizer_getset[] = {
    {"vocab_size", &getter_entry<tokenizer_vocab_size>, nullptr, docs::kTokenizerVocabSize, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no tp_init slot, so __new__ builds the whole instance and instance_dealloc frees the
// core tokenizer.
PyType_Slot tokenizer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<tokenizer_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<TalvikTokenizer>)},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<tokenizer_repr>)},
    {Py_tp_methods, tokenizer_methods},
    {Py_tp_getset, tokenizer_getset},
    {Py_tp_doc, const_cast<char*>(docs::kTokenizer)},
    {0, nullptr},
};

}  // namespace

// register_type strips everything up to the last dot, so the class is named TalvikTokenizer in
// reprs and messages.
PyType_Spec tokenizer_spec = class_spec<TalvikTokenizer>("builtins.TalvikTokenizer", tokenizer_slots);

}  // namespace binding
