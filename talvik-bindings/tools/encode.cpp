// encode_batch(tok, texts, add_special_tokens=True, num_threads=None,
// as_json=False): a tokenizer's encode_batch on the thread pool, as the
// codec's batches run, for tessarline.encode_corpus and the tokenize command.
// The texts are read from their own storage by the workers; the calling
// thread works too, and between chunks it takes the lock back to make the
// finished results and let Ctrl-C through.
#include "args.hpp"
#include "instance.hpp"
#include "module.hpp"
#include "token_batch.hpp"

#include "talvik/runtime/parallel.hpp"
#include "talvik/tokenizer/tokenizer.hpp"

namespace tools {

namespace {

using binding::convert;

constexpr const char* const kEncodeBatchParams[] = {"tok", "texts", "add_special_tokens", "num_threads", "as_json"};

PyObject* encode_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = binding::parameters("encode_batch()", kEncodeBatchParams, 2);
  binding::Bound<5> bound;
  if (!binding::bind(kParams, args, nargs, kwnames, bound)) return nullptr;
  if (!convert("tok", [&] { return to_tokenizer(bound[0]); })) return nullptr;
  binding::Access access;
  if (!access.shared(bound[0])) return nullptr;
  binding::TextList texts;
  bool add_special_tokens = true;
  talvik::parallel::ThreadRequest request;
  bool as_json = false;
  if (!convert("texts", [&] { return binding::to_text_list(bound[1], texts); }) ||
      !convert("add_special_tokens", [&] { return binding::to_flag_or(bound[2], true, add_special_tokens); }) ||
      !convert("num_threads", [&] { return binding::to_thread_count(bound[3], request); }) ||
      !convert("as_json", [&] { return binding::to_flag_or(bound[4], false, as_json); })) {
    return nullptr;
  }
  // Read with the lock held, as for the codec's batches.
  request.default_workers = talvik::parallel::default_worker_count();
  return binding::encode_texts(binding::core_of<talvik::TalvikTokenizer>(bound[0]), texts, add_special_tokens,
                               as_json ? talvik::IdsForm::Json : talvik::IdsForm::List, false, request);
}

}  // namespace

PyMethodDef encode_batch_def = binding::fast_method<encode_batch>(
    "encode_batch",
    "encode_batch(tok, texts, add_special_tokens=True, num_threads=None, as_json=False)\n--\n\n"
    "The ids of each text, as TalvikTokenizer.encode gives them, made on the thread pool (the shared pool,\n"
    "or num_threads workers) with the GIL released; results in input order. With as_json, each text's ids\n"
    "come as the str of a JSON array, \"[2, 17, 3]\". tessarline.encode_corpus is the documented entry.");

}  // namespace tools
