// SarfCodec: construction, the text methods, the batches, stats. Its map-file
// loaders and writers are in map_files.cpp.
#include "args.hpp"
#include "docs.hpp"
#include "instance.hpp"
#include "module.hpp"

#include <algorithm>
#include <chrono>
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

// The calling thread's hold on the interpreter lock during a batch: released
// while the workers run, taken back now and then to turn finished chunks into
// strs and let signal handlers run.
class BatchLock {
 public:
  BatchLock() = default;  // held
  BatchLock(const BatchLock&) = delete;
  BatchLock& operator=(const BatchLock&) = delete;

  void release() noexcept { saved_ = PyEval_SaveThread(); }
  void hold() noexcept {
    if (saved_ != nullptr) retake_lock(std::exchange(saved_, nullptr));
  }

 private:
  PyThreadState* saved_ = nullptr;  // null while held
};

// When the calling thread takes the lock back while workers run. Free, the
// lock costs about a microsecond, and the results of each finished chunk are
// made at once; held by another thread, it can take a whole switch interval
// (5 ms) to get, so then it is taken only every kContendedGap, which also
// bounds how late a signal handler runs.
class LockPacing {
 public:
  [[nodiscard]] bool due() const noexcept { return !contended_ || Clock::now() - got_ >= kContendedGap; }
  void asking() noexcept { asked_ = Clock::now(); }
  void got() noexcept {
    got_ = Clock::now();
    contended_ = got_ - asked_ >= kSlowTake;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSlowTake = std::chrono::microseconds(500);
  static constexpr auto kContendedGap = std::chrono::milliseconds(20);
  Clock::time_point asked_;
  Clock::time_point got_;
  bool contended_ = false;
};

// A new list that takes over the objects, in order. It is made and filled
// without a call in between: nothing can see it unfilled.
PyObject* into_list(std::vector<Ref>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i].release());
  items.clear();
  return list;
}

// The texts of a batch as the workers read them: each str's own fixed-width
// storage, which never changes, kept alive by a strong reference so that
// another thread emptying the list meanwhile cannot free it. Converting is
// left to the workers; only the surrogate check happens here, because a text
// that cannot be encoded must fail before the lock is released.
struct TextBatch {
  std::vector<talvik::utf8::CodeUnits> texts;
  std::vector<Ref> owners;
};

// Reading a corpus of gigabytes (the surrogate scan) takes a while; signal
// handlers get their turn after about this many characters.
constexpr std::size_t kCharsBetweenSignalChecks = std::size_t{1} << 22;

bool to_text_batch(PyObject* o, TextBatch& out) {
  std::size_t size_hint = 0;
  std::size_t unchecked_chars = 0;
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
        unchecked_chars += units.length;
        if (unchecked_chars < kCharsBetweenSignalChecks) return true;
        unchecked_chars = 0;
        return PyErr_CheckSignals() == 0;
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

// The Python results of finished chunks, appended in order: a str per text,
// or for the roundtrip a (normalized, decoded, is_consistent) tuple.
bool add_results(talvik::BatchOp op, std::span<const talvik::BatchChunk> ready, const TextBatch& batch,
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
  std::vector<Ref> results;
  results.reserve(batch.texts.size());

  // Only the thread that finalizes the interpreter holds the lock then.
  const bool finalizing_thread = Py_IsFinalizing() != 0;
  BatchLock lock;
  LockPacing pacing;
  const auto sink = [&](std::span<const talvik::BatchChunk> ready, bool last) {
    using Reply = SarfCodec::SinkReply;
    // A batch in another thread (a daemon thread) when the interpreter shuts
    // down stops handing out work: that thread cannot get the lock back.
    if (!finalizing_thread && Py_IsFinalizing()) return Reply::Stop;
    if (!last && !pacing.due()) return Reply::Later;
    pacing.asking();
    lock.hold();
    pacing.got();
    // At the end a pending signal is left to the interpreter, which handles
    // it as soon as the call returns.
    const bool ok = add_results(op, ready, batch, results) && (last || PyErr_CheckSignals() == 0);
    if (!last) lock.release();
    return ok ? Reply::Took : Reply::Stop;
  };
  const SarfCodec& codec = core_of<SarfCodec>(self);
  auto end = talvik::parallel::Outcome::Finished;
  lock.release();
  try {
    end = codec.run_batch(op, batch.texts, request, sink);
  } catch (...) {
    // Before any reference goes, and before the exception (a worker's, or a
    // pool that could not be had) becomes InternalFailure.
    lock.hold();
    throw;
  }
  lock.hold();
  if (end == talvik::parallel::Outcome::Stopped) return nullptr;  // the sink's exception is set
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
