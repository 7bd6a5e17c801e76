// _tools.train_bpe: the BPE trainer. Arguments are converted with the
// interpreter lock held; the trainer runs with it released, and the calling
// thread takes it back only to pull the next texts from the iterator, to
// report progress and to let signal handlers run (a KeyboardInterrupt stops
// the trainer; nothing is returned, nothing written).
#include "args.hpp"
#include "module.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvik/files/map_files.hpp"
#include "talvik/tokenizer/trainer.hpp"
#include "talvik/text/utf8.hpp"

namespace tools {

namespace {

using binding::convert;
using binding::Ref;

// Order fixes the bound indexes used by train_bpe: files is bound[0], progress is bound[9].
constexpr const char* const kTrainParams[] = {
    "files",          "texts",       "vocab_size",          "morpheme_map", "min_frequency",
    "max_token_length", "morpheme_boundaries", "num_threads", "replace_invalid", "progress"};

// Texts pulled from the iterator per batch: about this many bytes, so that a
// batch keeps both workers busy and Ctrl-C is seen between batches soon.
constexpr std::size_t kBatchBytes = std::size_t{4} << 20;
// A batch ends at whichever limit comes first. The byte check runs before each pull, so a batch
// can go one text past 4 MiB; with 100-byte texts it closes after 41944 texts (4194400 bytes).
constexpr std::size_t kBatchTexts = 65536;

// Indexed by static_cast<int> of the phase and stop enums, so their order must match those enums.
constexpr const char* kPhaseNames[] = {"read", "count", "merge"};
constexpr const char* kStopNames[] = {"vocab_size", "min_frequency", "no_pairs"};

// An absent argument (a null slot) and an explicit None are treated alike.
bool is_none(PyObject* o) { return o == nullptr || o == Py_None; }

// Takes any iterable of str; the first item that fails to convert stops the walk and fails the
// conversion.
bool to_paths(PyObject* o, std::vector<std::string>& out) {
  return binding::for_each_item(o, [&](PyObject* item) {
    binding::Text path;
    if (!binding::to_text(item, path)) return false;
    out.push_back(path.take());
    return true;
  });
}

// Only a real dict is accepted; each value must convert to one character, which is stored as its
// UTF-8 encoding.
bool to_codes(PyObject* o, talvik::MorphemeMap& out) {
  if (!PyDict_Check(o)) return binding::type_mismatch(o, "dict");
  out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
  return binding::for_each_entry(o, [&](PyObject* key, PyObject* value) {
    binding::Text morpheme;
    char32_t code = 0;
    if (!binding::to_text(key, morpheme) || !binding::to_char(value, code)) return false;
    out.insert(morpheme.take(), talvik::utf8::from_code_point(code));
    return true;
  });
}

// The calling thread's hold on the interpreter lock while the trainer runs.
class TrainerLock {
 public:
  // A default-constructed lock counts as held, so saved_ starts null.
  TrainerLock() = default;  // held
  TrainerLock(const TrainerLock&) = delete;
  TrainerLock& operator=(const TrainerLock&) = delete;
  // Retaking in the destructor means every way out of train_bpe, exceptions included, leaves with
  // the lock held.
  ~TrainerLock() { hold(); }

  // Must follow a hold (or construction); a second release in a row would overwrite the saved
  // thread state.
  void release() noexcept { saved_ = PyEval_SaveThread(); }
  // Does nothing while the lock is held; saved_ is cleared before retaking, so the next release
  // starts clean.
  void hold() noexcept {
    if (saved_ != nullptr) binding::retake_lock(std::exchange(saved_, nullptr));
  }

 private:
  PyThreadState* saved_ = nullptr;  // null while held
};

// Pulls texts from a Python iterator, a batch at a time, as UTF-8 strings
// that stay alive until the next batch.
class TextFeed {
 public:
  // The iterator is borrowed; train_bpe's Ref owns it and outlives the feed.
  explicit TextFeed(PyObject* iterator) noexcept : iterator_(iterator) {}

  // With the lock held.
  talvik::TextsReply next(std::vector<std::string_view>& texts) {
    // Clearing frees the previous batch's strings, which is why views handed out earlier are valid
    // only until this call.
    held_.clear();
    std::size_t bytes = 0;
    while (held_.size() < kBatchTexts && bytes < kBatchBytes) {
      Ref item(PyIter_Next(iterator_));
      // A null item with no error means the iterator is exhausted; with an error set, Stop returns
      // and the exception stays set for train_bpe to find.
      if (!item) {
        if (PyErr_Occurred()) return talvik::TextsReply::Stop;
        break;
      }
      if (!PyUnicode_Check(item.get())) {
        PyErr_Format(PyExc_TypeError, "texts must be str, not '%.200s'", Py_TYPE(item.get())->tp_name);
        return talvik::TextsReply::Stop;
      }
      binding::Text text;
      if (!binding::to_text(item.get(), text)) return talvik::TextsReply::Stop;
      held_.push_back(text.take());
      bytes += held_.back().size();
    }
    // Signals are checked once per batch with the lock held; a KeyboardInterrupt raised here also
    // ends training through Stop.
    if (PyErr_CheckSignals() != 0) return talvik::TextsReply::Stop;
    // The views point into held_ and are appended, not assigned, to texts.
    for (const std::string& text : held_) texts.emplace_back(text);
    // An empty batch means nothing was left to pull, which is reported as End.
    return held_.empty() ? talvik::TextsReply::End : talvik::TextsReply::Batch;
  }

 private:
  PyObject* iterator_;
  std::vector<std::string> held_;
};

// Runs with the lock held and builds vocab, merges (triples of bytes), token_counts, stop and the
// corpus counts; any failed allocation drops all partial objects through the Refs.
PyObject* model_result(const talvik::TrainedModel& model) {
  Ref vocab(PyDict_New());
  if (!vocab) return nullptr;
  for (const auto& [text, id] : model.vocab) {
    Ref key(binding::str_result(text));
    Ref value(PyLong_FromUnsignedLong(id));
    if (!key || !value || PyDict_SetItem(vocab.get(), key.get(), value.get()) < 0) return nullptr;
  }
  Ref merges(PyList_New(static_cast<Py_ssize_t>(model.merges.size())));
  if (!merges) return nullptr;
  const auto bytes = [](const std::string& s) {
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  };
  for (std::size_t k = 0; k < model.merges.size(); ++k) {
    const talvik::MergeRule& rule = model.merges[k];
    Ref left(bytes(rule.pair.first)), right(bytes(rule.pair.second)), result(bytes(rule.result));
    if (!left || !right || !result) return nullptr;
    PyObject* triple = PyTuple_Pack(3, left.get(), right.get(), result.get());
    if (triple == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the triple's reference, so no Ref holds it.
    PyList_SET_ITEM(merges.get(), static_cast<Py_ssize_t>(k), triple);
  }
  Ref counts(PyList_New(static_cast<Py_ssize_t>(model.token_counts.size())));
  if (!counts) return nullptr;
  for (std::size_t k = 0; k < model.token_counts.size(); ++k) {
    PyObject* count = PyLong_FromUnsignedLongLong(model.token_counts[k]);
    if (count == nullptr) return nullptr;
    PyList_SET_ITEM(counts.get(), static_cast<Py_ssize_t>(k), count);
  }
  // The "O" items get their own references here, so the Refs can drop theirs on return; the stop
  // name is indexed by the model's stop enum.
  return Py_BuildValue("{s:O,s:O,s:O,s:s,s:K,s:K,s:K}", "vocab", vocab.get(), "merges", merges.get(), "token_counts",
                       counts.get(), "stop", kStopNames[static_cast<int>(model.stop)], "lines",
                       static_cast<unsigned long long>(model.lines), "distinct_pieces",
                       static_cast<unsigned long long>(model.distinct_pieces), "base_alphabet",
                       static_cast<unsigned long long>(model.base_alphabet));
}

// train_bpe(files, texts, vocab_size, morpheme_map, min_frequency,
//           max_token_length, morpheme_boundaries, num_threads,
//           replace_invalid, progress) -> dict
PyObject* train_bpe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = binding::parameters("train_bpe()", kTrainParams, 10);
  binding::Bound<10> bound;
  if (!binding::bind(kParams, args, nargs, kwnames, bound)) return nullptr;
  std::vector<std::string> files;
  talvik::MorphemeMap codes;
  talvik::TrainerSettings settings;
  talvik::parallel::ThreadRequest threads;
  // Stays null when texts is None, and then corpus.texts is left empty.
  Ref iterator;
  if (!convert("files", [&] { return to_paths(bound[0], files); }) ||
      !convert("texts", [&] { return is_none(bound[1]) || (iterator = Ref(PyObject_GetIter(bound[1]))); }) ||
      !convert("vocab_size", [&] { return binding::to_count(bound[2], settings.vocab_size); }) ||
      !convert("morpheme_map", [&] { return is_none(bound[3]) || to_codes(bound[3], codes); }) ||
      !convert("min_frequency", [&] { return binding::to_count(bound[4], settings.min_frequency); }) ||
      !convert("max_token_length",
               [&] { return is_none(bound[5]) || binding::to_count(bound[5], settings.max_token_length); }) ||
      !convert("morpheme_boundaries", [&] { return binding::to_flag(bound[6], settings.morpheme_boundaries); }) ||
      !convert("num_threads", [&] {
        // None leaves num_threads at its default, so the default worker count set below applies.
        if (is_none(bound[7])) return true;
        std::uint64_t count = 0;
        if (!binding::to_count(bound[7], count)) return false;
        threads.num_threads = count;
        return true;
      }) ||
      !convert("replace_invalid", [&] { return binding::to_flag(bound[8], settings.replace_invalid); })) {
    return nullptr;
  }
  PyObject* progress = is_none(bound[9]) ? nullptr : bound[9];
  // Read with the lock held: another thread may be changing os.environ.
  threads.default_workers = talvik::parallel::default_worker_count();

  TrainerLock lock;
  // Records whether the call itself began during finalization, so the hook stops training only
  // when finalization begins while it runs; in that case it returns false without taking the lock.
  const bool finalizing_thread = Py_IsFinalizing() != 0;
  // Called by the trainer with the lock released. It retakes the lock, checks signals, then calls
  // progress(phase, done, total). Only a raised exception stops training; any returned value,
  // False included, lets it go on. The lock is released again before returning.
  const auto hook = [&](const talvik::TrainingProgress& p) {
    if (!finalizing_thread && Py_IsFinalizing()) return false;
    lock.hold();
    bool go_on = PyErr_CheckSignals() == 0;
    if (go_on && progress != nullptr) {
      Ref phase(PyUnicode_FromString(kPhaseNames[static_cast<int>(p.phase)]));
      Ref answer(phase ? PyObject_CallFunction(progress, "OKK", phase.get(), static_cast<unsigned long long>(p.done),
                                               static_cast<unsigned long long>(p.total))
                       : nullptr);
      go_on = static_cast<bool>(answer);
    }
    lock.release();
    return go_on;
  };
  TextFeed feed(iterator.get());
  // Each pull from the iterator takes the lock for just that batch, then gives it back.
  const auto next_texts = [&](std::vector<std::string_view>& texts) {
    lock.hold();
    const talvik::TextsReply reply = feed.next(texts);
    lock.release();
    return reply;
  };
  talvik::TrainingCorpus corpus{files, {}};
  if (iterator) corpus.texts = next_texts;
  talvik::Result<talvik::TrainedModel> model;
  // The lock must be released before training, since the hook and next_texts begin with hold.
  lock.release();
  try {
    model = talvik::train_bpe(corpus, codes, settings, threads, hook);
  } catch (...) {
    // The lock is retaken before the exception propagates, so the caller's handling runs with it
    // held.
    lock.hold();
    throw;
  }
  lock.hold();
  // This is checked before the model: a stop caused by a Python exception raises that exception
  // rather than a core error.
  if (PyErr_Occurred()) return nullptr;  // the hook's or the iterator's exception stopped it
  if (!model) {
    const talvik::CoreError& error = model.error();
    // Io faults raise OSError; every other core error kind raises ValueError.
    PyObject* type = error.kind() == talvik::ErrorKind::Io ? PyExc_OSError : PyExc_ValueError;
    return binding::raise_with_text(type, error.detail());
  }
  return model_result(*model);
}

}  // namespace

PyMethodDef train_bpe_def = binding::fast_method<train_bpe>(
    "train_bpe",
    "train_bpe(files, texts, vocab_size, morpheme_map, min_frequency, max_token_length, morpheme_boundaries,"
    " num_threads, replace_invalid, progress)\n--\n\n"
    "Learn a byte-level BPE model from files and texts (tessarline.train_tokenizer is the documented entry).");

}  // namespace tools
