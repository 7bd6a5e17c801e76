#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvik/codec/codec.hpp"
#include "talvik/codec/morpheme_trie.hpp"
#include "talvik/codec/decoder.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/runtime/error.hpp"
#include "talvik/runtime/parallel.hpp"
#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"

// The byte-level BPE tokenizer: a vocabulary (token text -> id), ranked merge
// rules over byte strings, a morpheme table (morpheme -> one code character)
// and the fixed per-character normalization. Text becomes ids by preparing it
// (normalizing and replacing morphemes by their codes, on the code points it
// comes in), writing it as UTF-8, splitting into single bytes, merging and
// looking the symbols up; ids become text by joining their texts, reading the
// bytes as text and running the codec's decoder (byte-level decoding, codes
// back to morphemes, clean-up) on its code points.
//
// Text comes in as utf8::CodeUnits: one unit of 1, 2 or 4 bytes per code point
// (a host string's own storage, or UTF-32), without surrogates. The overloads
// taking std::string_view are adapters for C++ callers holding UTF-8: they
// read each maximal ill-formed subpart as U+FFFD first (as Python's
// errors="replace" does), whether or not the tokenizer has morphemes.
namespace talvik {

// One merge rule: when `pair` stands side by side, `result` replaces it. The
// lowest rank anywhere in the sequence is merged first, the leftmost among
// equal ranks; rank 4294967295 never applies. `result` need not be the
// concatenation of the pair.
struct MergeRule {
  std::pair<std::string, std::string> pair;
  std::string result;
  std::uint32_t rank = 0;

  friend bool operator==(const MergeRule&, const MergeRule&) = default;
};

inline constexpr std::uint32_t kPadId = 0;
inline constexpr std::uint32_t kUnkId = 1;
inline constexpr std::uint32_t kBosId = 2;
inline constexpr std::uint32_t kEosId = 3;

class MergeModel;

// How an encode batch gives each text's ids: as numbers, or as the text of a
// JSON array ("[2, 17, 3]", Python's json.dumps layout with ", " between).
enum class IdsForm : std::uint8_t { List, Json };

// One chunk of an encode batch: its texts' results back to back, in `ids` or
// in `json` by the batch's form, and where each one ends.
struct IdsChunk {
  std::size_t first_text = 0;
  std::vector<std::uint32_t> ids;
  std::string json;
  std::vector<std::size_t> ends;

  [[nodiscard]] std::size_t size() const noexcept { return ends.size(); }
  [[nodiscard]] std::size_t begin_of(std::size_t r) const noexcept { return r == 0 ? 0 : ends[r - 1]; }
  [[nodiscard]] std::span<const std::uint32_t> ids_of(std::size_t r) const noexcept {
    return std::span<const std::uint32_t>(ids).subspan(begin_of(r), ends[r] - begin_of(r));
  }
  [[nodiscard]] std::string_view json_of(std::size_t r) const noexcept {
    return std::string_view(json).substr(begin_of(r), ends[r] - begin_of(r));
  }
  // Empty, keeping the memory.
  void clear() noexcept {
    ids.clear();
    json.clear();
    ends.clear();
  }
};

// The counters of a thread's piece cache for one tokenizer (see piece_cache_stats).
struct PieceCacheStats {
  std::uint64_t lookups = 0;  // pieces looked up
  std::uint64_t hits = 0;     // of them found
  std::size_t entries = 0;    // pieces held now
  std::size_t footprint = 0;  // bytes the cache occupies now
};

// Immutable after construction; every operation only reads it, so any number
// of threads may use one tokenizer at the same time.
class TalvikTokenizer {
 public:
  using VocabEntry = std::pair<std::string, std::uint32_t>;

  // A token text given twice keeps its first position and takes the later id,
  // as a morpheme given twice does. `morpheme_map` holds one code character
  // (as UTF-8) per morpheme. Construction cannot fail.
  TalvikTokenizer(std::vector<VocabEntry> vocab, std::vector<MergeRule> merges, MorphemeMap morpheme_map);

  // The directory's three files, "vocab.json", "merges.json" and
  // "morphemes.json", read and parsed in that order; the first fault is the
  // error (Io for reading, Json for the content).
  [[nodiscard]] static Result<TalvikTokenizer> from_pretrained(std::string_view directory);
  // Creates the directory (and its parents), then replaces the three files one
  // after another, each atomically. `encrypt` changes nothing: there is no
  // encrypted form of the directory.
  [[nodiscard]] Result<void> save_pretrained(std::string_view directory, bool encrypt = false) const;

  // The preparation: what byte-pair merging starts from. The text's code
  // points go through the per-character normalization of the default
  // NormalizationSettings (tatweel, zero-width, control and bidirectional
  // formatting characters removed), then every morpheme of the table is
  // replaced by its code (leftmost-longest); the result is APPENDED to `out`
  // as UTF-8. encode() merges exactly these bytes, and everything that must
  // see the text as encode() does (the trainer, a merges-only export) calls
  // this function rather than repeating its steps. Never fails; with no
  // surrogate in `text`, `out` gains well-formed UTF-8.
  void prepare(const utf8::CodeUnits& text, std::string& out) const;
  // The same for UTF-8 (see above for ill-formed input), as a new string.
  [[nodiscard]] std::string prepare(std::string_view text) const;
  // prepare() of each text, in order, each as a string of its own.
  [[nodiscard]] std::vector<std::string> prepare_batch(std::span<const utf8::CodeUnits> texts) const;

  [[nodiscard]] std::vector<std::uint32_t> encode(const utf8::CodeUnits& text, bool add_special_tokens) const;
  [[nodiscard]] std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const;
  // Joins the texts of the ids (special ids skipped on request, unknown ids
  // always), reads the bytes as text (U+FFFD for each ill-formed subpart),
  // decodes it and appends the code points to `out`, raising `max_char`
  // (utf8.hpp's kernel conventions).
  void decode(std::span<const std::uint32_t> ids, bool skip_special_tokens, std::u32string& out,
              char32_t& max_char) const;
  // The same as UTF-8.
  [[nodiscard]] std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;
  // The vocabulary texts of encode(text, false); ids without a text are left out.
  [[nodiscard]] std::vector<std::string> tokenize(const utf8::CodeUnits& text) const;
  [[nodiscard]] std::vector<std::string> tokenize(std::string_view text) const;
  // The batches: one encode per text (or decode per list) on the thread pool
  // that `threads` asks for (parallel::run; one thread: the calling thread
  // alone, in order), the results of each chunk of texts offered to `sink` on
  // the calling thread in order, while later chunks are still being made
  // (parallel::run_in_order). Padding is the caller's: the lengths are known
  // only at the end. parallel::PoolFailure when no pool can be had.
  [[nodiscard]] parallel::Outcome encode_batch(
      std::span<const utf8::CodeUnits> texts, bool add_special_tokens, IdsForm form,
      const parallel::ThreadRequest& threads, parallel::ChunkSinkFor<IdsChunk> sink) const;
  // Each list's text closes one result of the chunk's `results`.
  [[nodiscard]] parallel::Outcome decode_batch(
      std::span<const std::span<const std::uint32_t>> batch, bool skip_special_tokens,
      const parallel::ThreadRequest& threads, parallel::ChunkSinkFor<BatchChunk> sink) const;

  // Encoding cuts the prepared bytes into pieces wherever no merge can
  // join two bytes (only possible when every rule's result is its pair
  // joined), and each thread keeps the ids of the pieces it merged, bounded
  // in memory, for the next time they come. These are the calling thread's
  // counters for this tokenizer's pieces.
  [[nodiscard]] PieceCacheStats piece_cache_stats() const noexcept;
  // The most a thread's cache for one tokenizer occupies, in bytes; a thread
  // keeps the caches of its two most recently used tokenizers.
  [[nodiscard]] static std::size_t piece_cache_bound() noexcept;

  [[nodiscard]] std::size_t vocab_size() const noexcept { return vocab_.size(); }
  [[nodiscard]] const std::vector<VocabEntry>& vocab() const noexcept { return vocab_; }
  [[nodiscard]] const std::vector<MergeRule>& merges() const noexcept { return merges_; }
  [[nodiscard]] const MorphemeMap& morpheme_map() const noexcept { return morpheme_map_; }
  // The text of an id, or nullptr.
  [[nodiscard]] const std::string* id_to_token(std::uint32_t id) const noexcept;

  // The three files' texts in the saved layout.
  [[nodiscard]] Result<std::string> vocab_json() const;
  [[nodiscard]] Result<std::string> merges_json() const;
  [[nodiscard]] Result<std::string> morphemes_json() const;

 private:
  void index_ids();
  template <class Unit>
  void prepare_units(std::span<const Unit> text, std::string& out) const;
  // Appends the ids of `text`, framed on request.
  void encode_into(const utf8::CodeUnits& text, bool add_special_tokens, std::vector<std::uint32_t>& ids) const;

  std::vector<VocabEntry> vocab_;
  std::vector<MergeRule> merges_;
  MorphemeMap morpheme_map_;

  // id -> 1 + position in vocab_ (0: no text). Dense when the ids are, a hash map otherwise.
  std::vector<std::uint32_t> dense_ids_;
  std::unordered_map<std::uint32_t, std::uint32_t> sparse_ids_;

  // The merge model (tokenizer/model.hpp), shared by copies.
  std::shared_ptr<const MergeModel> model_;

  MorphemeTrie forward_;
  SarfDecoder decoder_;
  Normalizer normalizer_;
};

}  // namespace talvik
