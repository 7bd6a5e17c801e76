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

#include "talvik/codec/morpheme_trie.hpp"
#include "talvik/codec/decoder.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/runtime/error.hpp"
#include "talvik/text/normalize.hpp"

// The byte-level BPE tokenizer: a vocabulary (token text -> id), ranked merge
// rules over byte strings, a morpheme table (morpheme -> one code character)
// and the fixed per-character normalization. Text becomes ids by normalizing,
// replacing morphemes by their codes, splitting into single bytes, merging and
// looking the symbols up; ids become text by joining their texts and running
// the codec's decoder (byte-level decoding, codes back to morphemes, clean-up).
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

  [[nodiscard]] std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const;
  // Joins the texts of the ids (special ids skipped on request, unknown ids
  // always), then decodes the joined text.
  [[nodiscard]] std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;
  // The vocabulary texts of encode(text, false); ids without a text are left out.
  [[nodiscard]] std::vector<std::string> tokenize(std::string_view text) const;
  // One encode per text, in order; with `padding`, shorter lists get kPadId
  // appended up to the longest one's length.
  [[nodiscard]] std::vector<std::vector<std::uint32_t>> encode_batch(std::span<const std::string_view> texts,
                                                                     bool add_special_tokens, bool padding) const;
  [[nodiscard]] std::vector<std::string> decode_batch(std::span<const std::span<const std::uint32_t>> batch,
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
  // Normalization and morpheme codes: the bytes that merging starts from.
  [[nodiscard]] std::string prepare(std::string_view text) const;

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
