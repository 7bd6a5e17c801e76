// SarfCodec: construction, the text methods, the batches, stats. Its map-file
// loaders and writers are in map_files.cpp.
#include "args.hpp"
#include "batch.hpp"
#include "docs.hpp"
#include "instance.hpp"
#include "module.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "talvik/codec/codec.hpp"
#include "talvik/runtime/parallel.hpp"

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
      c.encode(units, out, max_char);
    });
  });
}

PyObject* codec_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.decode()", kTextParam, 1);
  return codec_text_method(kParams, self, args, nargs, kwnames, [](const SarfCodec& c, PyObject* text) {
    return units_result(text, [&](auto units, std::u32string& out, char32_t& max_char) {
      c.decode(units, out, max_char);
    });
  });
}

PyObject* codec_normalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.normalize()", kTextParam, 1);
  return codec_text_method(kParams, self, args, nargs, kwnames, [](const SarfCodec& c, PyObject* text) {
    if (latin1_unchanged(text, c.normalizer().keeps_latin1())) return latin1_copy(text);
    return units_result(text, [&](auto units, std::u32string& out, char32_t& max_char) {
      c.normalize(units, out, max_char);
    });
  });
}

// A roundtrip's result as a str, its units freed at once: the results are
// made one after the other, so that the units and strs of a long text never
// all coexist.
PyObject* take_str(PyObject* source, talvik::UnitsResult& result) {
  PyObject* str = result.is_narrow ? str_result(source, result.narrow, result.max_char)
                                   : str_result(source, result.wide.text(), result.max_char);
  result.release();
  return str;
}

// (normalized, decoded, is_consistent)
PyObject* codec_roundtrip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.roundtrip()", kTextParam, 1);
  return codec_text_method(kParams, self, args, nargs, kwnames, [](const SarfCodec& c, PyObject* text) -> PyObject* {
    talvik::UnitsResult expected, decoded;
    const bool matches = with_units(text, [&](auto units) { return c.roundtrip(units, expected, decoded); });
    Ref expected_str(take_str(text, expected));
    if (!expected_str) return nullptr;
    Ref decoded_str(take_str(text, decoded));
    if (!decoded_str) return nullptr;
    return PyTuple_Pack(3, expected_str.get(), decoded_str.get(), matches ? Py_True : Py_False);
  });
}

// --- batches: the codec's only operations that release the interpreter lock ---

// The Python results of finished chunks, appended in order: a str per text,
// or for the roundtrip a (normalized, decoded, is_consistent) tuple.
bool add_results(talvik::BatchOp op, std::span<const talvik::BatchChunk> ready, const TextList& batch,
                 std::vector<Ref>& out) {
  for (const talvik::BatchChunk& chunk : ready) {
    const talvik::BatchResults& results = chunk.results;
    for (std::size_t t = 0; t < results.size(); ++t) {
      PyObject* source = batch.owners[chunk.first_text + t].get();
      if (op != talvik::BatchOp::Roundtrip) {
        Ref str(str_result(source, results[t], results.max_chars[t]));
        if (!str) return false;
        out.push_back(std::move(str));
        continue;
      }
      const Ref expected(str_result(source, results[t], results.max_chars[t]));
      if (!expected) return false;
      const Ref decoded(str_result(source, chunk.decoded[t], chunk.decoded.max_chars[t]));
      if (!decoded) return false;
      PyObject* flag = chunk.matches[t] != 0 ? Py_True : Py_False;
      Ref tuple(PyTuple_Pack(3, expected.get(), decoded.get(), flag));
      if (!tuple) return false;
      out.push_back(std::move(tuple));
    }
  }
  return true;
}

// Arguments are converted with the lock held; the codec runs with it
// released, while this thread, one of the workers, takes it back between
// chunks to make the results of finished chunks and to let signal handlers
// run. A handler's exception (KeyboardInterrupt) stops the batch: the chunks
// in flight finish, everything made so far is dropped, and it is raised.
PyObject* codec_batch(const Params<2>& params, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, talvik::BatchOp op) {
  Bound<2> bound;
  if (!bind(params, args, nargs, kwnames, bound)) return nullptr;
  Access access;
  if (!access.shared(self)) return nullptr;
  TextList batch;
  talvik::parallel::ThreadRequest request;
  if (!convert("texts", [&] { return to_text_list(bound[0], batch); }) ||
      !convert("num_threads", [&] { return to_thread_count(bound[1], request); })) {
    return nullptr;
  }
  // The environment is read here, with the lock held: another Python thread
  // may be assigning to os.environ, which is only safe against readers that
  // hold the lock too.
  request.default_workers = talvik::parallel::default_worker_count();
  std::vector<Ref> results;
  results.reserve(batch.units.size());
  const SarfCodec& codec = core_of<SarfCodec>(self);
  const bool finished = run_unlocked<talvik::BatchChunk>(
      [&](SarfCodec::ChunkSink sink) { return codec.run_batch(op, batch.units, request, sink); },
      [&](std::span<const talvik::BatchChunk> ready) { return add_results(op, ready, batch, results); });
  if (!finished) return nullptr;
  return into_list(results);
}

PyObject* codec_encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.encode_batch()", kBatchParams, 1);
  return codec_batch(kParams, self, args, nargs, kwnames, talvik::BatchOp::Encode);
}

PyObject* codec_decode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.decode_batch()", kBatchParams, 1);
  return codec_batch(kParams, self, args, nargs, kwnames, talvik::BatchOp::Decode);
}

PyObject* codec_roundtrip_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = parameters("SarfCodec.roundtrip_batch()", kBatchParams, 1);
  return codec_batch(kParams, self, args, nargs, kwnames, talvik::BatchOp::Roundtrip);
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
