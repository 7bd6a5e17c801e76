#pragma once

// A tokenizer's batches as the lock-released runs of batch.hpp: texts to id
// lists (or to the JSON text of each list) and id lists to texts. The shape
// shared by TalvikTokenizer's own batches (on the calling thread alone) and
// the package's parallel encoding in tessarline._tools (on the pool).
#include "args.hpp"
#include "batch.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "talvik/tokenizer/tokenizer.hpp"

namespace binding {

// An id as a new reference to an int. The interpreter keeps ints below 257
// only; a vocabulary's ids are mostly above, and a corpus makes millions of
// them, so the ints of ids below kSharedIds are made once per process (on
// first use, with the lock held) and shared by every list after that.
inline PyObject* id_object(std::uint32_t id) {
  constexpr std::uint32_t kSharedIds = 1u << 20;
  // Zeroed pages the system maps only when touched: the ids in use cost
  // memory, the rest of the range none. It lives as long as the process.
  static auto* const shared = static_cast<PyObject**>(std::calloc(kSharedIds, sizeof(PyObject*)));
  if (id >= kSharedIds || shared == nullptr) return PyLong_FromUnsignedLong(id);
  PyObject*& object = shared[id];
  if (object == nullptr) object = PyLong_FromUnsignedLong(id);
  return Py_XNewRef(object);
}

inline PyObject* id_list(std::span<const std::uint32_t> ids) {
  return new_list(ids.size(), [&](std::size_t i) { return id_object(ids[i]); });
}

// An ASCII text as a new str.
inline PyObject* ascii_str(std::string_view text) {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 0x7F);
  if (str != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
  return str;
}

// Appends `pad` to every list of `lists` shorter than the longest.
inline bool pad_lists(std::vector<Ref>& lists, std::uint32_t pad) {
  Py_ssize_t longest = 0;
  for (const Ref& list : lists) longest = std::max(longest, PyList_GET_SIZE(list.get()));
  Ref value(id_object(pad));
  if (!value) return false;
  for (const Ref& list : lists) {
    for (Py_ssize_t n = PyList_GET_SIZE(list.get()); n < longest; ++n) {
      if (PyList_Append(list.get(), value.get()) < 0) return false;
    }
  }
  return true;
}

// A list with one item per text: its ids as a list of int (padded with
// pad_id on request), or, in the JSON form, their JSON text as a str.
inline PyObject* encode_texts(const talvik::TalvikTokenizer& tokenizer, const TextList& texts, bool add_special_tokens,
                              talvik::IdsForm form, bool padding, const talvik::parallel::ThreadRequest& threads) {
  std::vector<Ref> results;
  results.reserve(texts.units.size());
  const auto take = [&](std::span<const talvik::IdsChunk> ready) {
    for (const talvik::IdsChunk& chunk : ready) {
      for (std::size_t r = 0; r < chunk.size(); ++r) {
        Ref item(form == talvik::IdsForm::Json ? ascii_str(chunk.json_of(r)) : id_list(chunk.ids_of(r)));
        if (!item) return false;
        results.push_back(std::move(item));
      }
    }
    return true;
  };
  const bool finished = run_unlocked<talvik::IdsChunk>(
      [&](talvik::parallel::ChunkSinkFor<talvik::IdsChunk> sink) {
        return tokenizer.encode_batch(texts.units, add_special_tokens, form, threads, sink);
      },
      take);
  if (!finished || (padding && !pad_lists(results, talvik::kPadId))) return nullptr;
  return into_list(results);
}

// A list of the texts of the id lists, in order.
inline PyObject* decode_lists(const talvik::TalvikTokenizer& tokenizer,
                              std::span<const std::span<const std::uint32_t>> lists, bool skip_special_tokens,
                              const talvik::parallel::ThreadRequest& threads) {
  std::vector<Ref> results;
  results.reserve(lists.size());
  const auto take = [&](std::span<const talvik::BatchChunk> ready) {
    for (const talvik::BatchChunk& chunk : ready) {
      for (std::size_t r = 0; r < chunk.results.size(); ++r) {
        Ref text(str_result(chunk.results[r], chunk.results.max_chars[r]));
        if (!text) return false;
        results.push_back(std::move(text));
      }
    }
    return true;
  };
  const bool finished = run_unlocked<talvik::BatchChunk>(
      [&](talvik::parallel::ChunkSinkFor<talvik::BatchChunk> sink) {
        return tokenizer.decode_batch(lists, skip_special_tokens, threads, sink);
      },
      take);
  if (!finished) return nullptr;
  return into_list(results);
}

}  // namespace binding
