#pragma once

#include <cstddef>
#include <cstdint>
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
  // One encode per text, in order; with `padding`, shorter lists get kPadId
  // appended up to the longest one's length.
  [[nodiscard]] std::vector<std::vector<std::uint32_t>> encode_batch(std::span<const utf8::CodeUnits> texts,
                                                                     bool add_special_tokens, bool padding) const;
  // One decode per list, in order, each closed as one result.
  [[nodiscard]] BatchResults decode_batch(std::span<const std::span<const std::uint32_t>> batch,
                                          bool skip_special_tokens) const;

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
  // The ids of prepared bytes, framed on request.
  [[nodiscard]] std::vector<std::uint32_t> encode_prepared(std::string_view bytes, bool add_special_tokens) const;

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
