// SarfCodec: construction, the text methods, the batches, stats. Its map-file
// loaders and writers are in map_files.cpp.
#include "args.hpp"
#include "docs.hpp"
#include "instance.hpp"
#include "module.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "talvik/codec.hpp"
#include "talvik/parallel.hpp"

namespace binding {

namespace {

using talvik::SarfCodec;

constexpr const char* const kCodecNewParams[] = {"morf_map", "normalization"};
constexpr const char* const kTextParam[] = {"text"};
constexpr const char* const kBatchParams[] = {"texts", "num_threads"};

// SarfCodec(morf_map, normalization="medium")
PyObject* codec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr auto kParams = parameters("SarfCodec.__new__()", kCodecNewParams, 1);
  Bound<2> bound;
  if (!bind(kParams, args, kwargs, bound)) return nullptr;
  talvik::NormalizationLevel level;
  talvik::MorphemeMap map;
  if (!convert("morf_map", [&] { return to_dict(bound[0]); }) ||
      !convert("normalization", [&] { return to_level(bound[1], level); }) ||  //
      !to_morpheme_map(bound[0], map)) {
    return nullptr;
  }
  return wrap(type, new SarfCodec(std::move(map), level));
}

// (normalized, decoded, is_consistent), from a single call's or a batch's result.
template <class Roundtrip>
PyObject* roundtrip_result(const Roundtrip& r) {
  Ref expected(str_result(r.expected));
  if (!expected) return nullptr;
  Ref decoded(str_result(r.decoded));
  if (!decoded) return nullptr;
  return PyTuple_Pack(3, expected.get(), decoded.get(), r.matches ? Py_True : Py_False);
}

// The four text methods share one shape: bind, take shared access, check
// `text`, run one codec kernel over the str's own units.
template <class Op>
PyObject* codec_text_method(const Params<1>& params, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, Op op) {
  Bound<1> bound;
  if (!bind(params, args, nargs, kwnames, bound)) return nullptr;
  Access access;
  if (!access.shared(self)) return nullptr;
  if (!convert("text", [&] { return to_str(bound[0]); })) return nullptr;
  return op(core_of<SarfCodec>(self), bound[0]);
}

PyObject* codec_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.encode()", kTextParam, 1);
  return codec_text_method(kParams, self, args, nargs, kwnames, [](const SarfCodec& c, PyObject* text) {
    return units_result(text, [&](auto units, std::u32string& out, char32_t& max_char) {
      c.encode_units(units, out, max_char);
    });
  });
}

PyObject* codec_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.decode()", kTextParam, 1);
  return codec_text_method(kParams, self, args, nargs, kwnames, [](const SarfCodec& c, PyObject* text) {
    return units_result(text, [&](auto units, std::u32string& out, char32_t& max_char) {
      c.decode_units(units, out, max_char);
    });
  });
}

PyObject* codec_normalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.normalize()", kTextParam, 1);
  return codec_text_method(kParams, self, args, nargs, kwnames, [](const SarfCodec& c, PyObject* text) {
    if (PyObject* same = latin1_as_is(text, c.normalizer().keeps_latin1())) return same;
    return units_result(text, [&](auto units, std::u32string& out, char32_t& max_char) {
      c.normalize_units(units, out, max_char);
    });
  });
}

PyObject* codec_roundtrip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.roundtrip()", kTextParam, 1);
  return codec_text_method(kParams, self, args, nargs, kwnames, [](const SarfCodec& c, PyObject* text) -> PyObject* {
    talvik::scratch::Buffer expected, decoded;
    char32_t expected_max = 0, decoded_max = 0;
    const bool matches = with_units(text, [&](auto units) {
      return c.roundtrip_units(units, expected.text(), expected_max, decoded.text(), decoded_max);
    });
    Ref expected_str(str_result(text, expected.text(), expected_max));
    if (!expected_str) return nullptr;
    Ref decoded_str(str_result(text, decoded.text(), decoded_max));
    if (!decoded_str) return nullptr;
    return PyTuple_Pack(3, expected_str.get(), decoded_str.get(), matches ? Py_True : Py_False);
  });
}

// --- batches: the only operations that release the interpreter lock -------

// The texts of a batch as the workers read them: each str's own fixed-width
// storage, which never changes, kept alive by a strong reference so that
// another thread emptying the list meanwhile cannot free it. Converting to
// UTF-8 is left to the workers; only the surrogate check happens here, because
// a text that cannot be encoded must fail before the lock is released.
struct TextBatch {
  std::vector<talvik::utf8::CodeUnits> texts;
  std::vector<Ref> owners;
};

bool to_text_batch(PyObject* o, TextBatch& out) {
  std::size_t size_hint = 0;
  return for_each_item(
      o,
      [&](PyObject* item) {
        if (out.texts.empty() && size_hint > 0) {
          out.texts.reserve(size_hint);
          out.owners.reserve(size_hint);
        }
        if (!PyUnicode_Check(item)) return type_mismatch(item, "str");
        const talvik::utf8::CodeUnits units = units_of(item);
        if (talvik::utf8::has_surrogate(units)) return refuse_surrogates(item);
        out.texts.push_back(units);
        out.owners.emplace_back(Py_NewRef(item));
        return true;
      },
      &size_hint);
}

// num_threads: None or omitted means no thread count.
bool to_thread_count(PyObject* o, SarfCodec::ThreadRequest& out) {
  if (o == nullptr || o == Py_None) return true;
  std::uint64_t count = 0;
  if (!to_count(o, count)) return false;
  out.num_threads = count;
  return true;
}

// Arguments are converted with the lock held; the codec runs with it released;
// the result list is built in input order once the lock is back.
template <class Run, class ToPython>
PyObject* codec_batch(const Params<2>& params, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Run run, ToPython to_python) {
  Bound<2> bound;
  if (!bind(params, args, nargs, kwnames, bound)) return nullptr;
  Access access;
  if (!access.shared(self)) return nullptr;
  TextBatch batch;
  SarfCodec::ThreadRequest request;
  if (!convert("texts", [&] { return to_text_batch(bound[0], batch); }) ||
      !convert("num_threads", [&] { return to_thread_count(bound[1], request); })) {
    return nullptr;
  }
  // The environment is read here, with the lock held: another Python thread
  // may be assigning to os.environ, which is only safe against readers that
  // hold the lock too.
  request.default_workers = talvik::parallel::default_worker_count();
  const SarfCodec& codec = core_of<SarfCodec>(self);
  auto results = [&] {
    ReleasedLock unlocked;
    return run(codec, std::span<const talvik::utf8::CodeUnits>(batch.texts), request);
  }();
  if (!results) {
    raise_internal_failure(results.error().c_str());
    return nullptr;
  }
  Ref list(PyList_New(static_cast<Py_ssize_t>(results->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < results->size(); ++i) {
    PyObject* item = to_python((*results)[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

using Texts = std::span<const talvik::utf8::CodeUnits>;
using Request = SarfCodec::ThreadRequest;

PyObject* wide_str_result(const talvik::utf8::WideText& text) { return str_result(text); }

PyObject* codec_encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.encode_batch()", kBatchParams, 1);
  return codec_batch(
      kParams, self, args, nargs, kwnames,
      [](const SarfCodec& c, Texts t, const Request& r) { return c.encode_batch(t, r); }, wide_str_result);
}

PyObject* codec_decode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.decode_batch()", kBatchParams, 1);
  return codec_batch(
      kParams, self, args, nargs, kwnames,
      [](const SarfCodec& c, Texts t, const Request& r) { return c.decode_batch(t, r); }, wide_str_result);
}

PyObject* codec_roundtrip_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.roundtrip_batch()", kBatchParams, 1);
  return codec_batch(
      kParams, self, args, nargs, kwnames,
      [](const SarfCodec& c, Texts t, const Request& r) { return c.roundtrip_batch(t, r); },
      [](const SarfCodec::WideRoundtrip& r) { return roundtrip_result(r); });
}

// --- stats, num_morphemes, repr ------------------------------------------------

PyObject* codec_stats(PyObject* self, PyObject*) {
  Access access;
  if (!access.shared(self)) return nullptr;
  const talvik::MapStats stats = core_of<SarfCodec>(self).stats();
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, std::size_t> items[] = {
      {"total_morphemes", stats.total_morphemes},
      {"basic_pua_codes", stats.basic_pua_codes},
      {"supplementary_pua_codes", stats.supplementary_pua_codes},
  };
  for (const auto& [key, value] : items) {
    Ref number(PyLong_FromSize_t(value));
    if (!number || PyDict_SetItemString(dict.get(), key, number.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* codec_num_morphemes(PyObject* self, void*) {
  Access access;
  if (!access.shared(self)) return nullptr;
  return PyLong_FromSize_t(core_of<SarfCodec>(self).num_morphemes());
}

PyObject* codec_repr(PyObject* self) {
  Access access;
  if (!access.shared(self)) return nullptr;
  return PyUnicode_FromFormat("SarfCodec(morphemes=%zu)", core_of<SarfCodec>(self).num_morphemes());
}

// --- the type ------------------------------------------------------------------------

PyMethodDef codec_methods[] = {
    fast_method<codec_from_encrypted>("from_encrypted", docs::kFromEncrypted, METH_STATIC),
    fast_method<codec_from_binary>("from_binary", docs::kFromBinary, METH_STATIC),
    fast_method<codec_encrypt_to_file>("encrypt_to_file", docs::kEncryptToFile),
    fast_method<codec_encrypt_to_binary_file>("encrypt_to_binary_file", docs::kEncryptToBinaryFile),
    fast_method<codec_encode>("encode", docs::kCodecEncode),
    fast_method<codec_decode>("decode", docs::kCodecDecode),
    fast_method<codec_normalize>("normalize", docs::kCodecNormalize),
    fast_method<codec_roundtrip>("roundtrip", docs::kCodecRoundtrip),
    noargs_method<codec_stats>("stats", docs::kCodecStats),
    fast_method<codec_encode_batch>("encode_batch", docs::kEncodeBatch),
    fast_method<codec_decode_batch>("decode_batch", docs::kDecodeBatch),
    fast_method<codec_roundtrip_batch>("roundtrip_batch", docs::kRoundtripBatch),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef codec_getset[] = {
    {"num_morphemes", &getter_entry<codec_num_morphemes>, nullptr, docs::kCodecNumMorphemes, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot codec_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<codec_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<SarfCodec>)},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<codec_repr>)},
    {Py_tp_methods, codec_methods},
    {Py_tp_getset, codec_getset},
    {Py_tp_doc, const_cast<char*>(docs::kCodec)},
    {0, nullptr},
};

}  // namespace

PyType_Spec codec_spec = class_spec<SarfCodec>("builtins.SarfCodec", codec_slots);

}  // namespace binding
