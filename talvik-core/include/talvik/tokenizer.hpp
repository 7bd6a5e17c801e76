#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvik/decoder.hpp"
#include "talvik/error.hpp"
#include "talvik/json.hpp"
#include "talvik/morpheme.hpp"
#include "talvik/normalize.hpp"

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

// (left symbol, right symbol) -> (rank of the first rule with that pair, result
// of the last one), over interned symbol numbers. Once built, rank_orders()
// replaces each rank by its position among the distinct ranks (kNoOrder for a
// rank that never applies), which compares alike and numbers the merge
// queue's buckets densely. Open addressing with linear probing; a lookup is
// one multiply and, nearly always, one cache line.
class PairTable {
 public:
  static constexpr std::uint32_t kNoOrder = 0xFFFFFFFF;

  struct Entry {
    std::uint32_t order;  // the rank until rank_orders()
    std::uint32_t result;
  };

  void reserve(std::size_t pairs);
  // Inserts (rank, result) for a new pair; for a known pair only the result changes.
  void add(std::uint32_t left, std::uint32_t right, std::uint32_t rank, std::uint32_t result);
  // Ranks to dense orders; entries of rank `never` get kNoOrder. Returns the number of orders.
  std::uint32_t rank_orders(std::uint32_t never);
  [[nodiscard]] std::uint32_t order_count() const noexcept { return order_count_; }
  [[nodiscard]] const Entry* find(std::uint32_t left, std::uint32_t right) const noexcept {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[slot_of((std::uint64_t{left} << 32) | right)];
    return slot.key == kEmpty ? nullptr : &slot.entry;
  }

 private:
  // Key and entry side by side: a lookup touches one cache line.
  struct Slot {
    std::uint64_t key;
    Entry entry;
  };

  [[nodiscard]] std::size_t slot_of(std::uint64_t key) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
    while (slots_[slot].key != kEmpty && slots_[slot].key != key) slot = (slot + 1) & mask;
    return slot;
  }

  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::uint32_t order_count_ = 0;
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

  [[nodiscard]] std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const;
  // The bytes that merging starts from: the per-character normalization, then
  // the morpheme codes (well-formed UTF-8 always). The trainer prepares its
  // corpus with this very function, so that it learns from what encode merges.
  [[nodiscard]] std::string prepare(std::string_view text) const;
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
  class TextIndex;
  void build_model(const TextIndex& position_of);
  void find_joins();
  void merge_into(std::string_view bytes, std::vector<std::uint32_t>& ids) const;
  void merge_piece(std::string_view bytes, std::vector<std::uint32_t>& ids) const;
  [[nodiscard]] bool joins(char left, char right) const noexcept {
    const std::size_t bit = (std::size_t{static_cast<unsigned char>(left)} << 8) | static_cast<unsigned char>(right);
    return (joins_[bit >> 6] >> (bit & 63)) & 1;
  }

  std::vector<VocabEntry> vocab_;
  std::vector<MergeRule> merges_;
  MorphemeMap morpheme_map_;

  // id -> 1 + position in vocab_ (0: no text). Dense when the ids are, a hash map otherwise.
  std::vector<std::uint32_t> dense_ids_;
  std::unordered_map<std::uint32_t, std::uint32_t> sparse_ids_;

  // Symbols 0..255 are the single bytes; the others are the distinct results
  // of the rules. token_of_symbol_ holds each symbol's id (kUnkId when the
  // vocabulary has no entry with exactly its bytes).
  std::vector<std::uint32_t> token_of_symbol_;
  // When every rule's result is the concatenation of its pair, every symbol
  // is the run of text bytes it covers, so two adjacent bytes can end up in
  // one symbol only if some result holds them side by side. Bit (a << 8 | b)
  // is set when one does; between two bytes whose bit is clear no merge can
  // ever happen, and the text merges as independent pieces. Empty when some
  // result is not the concatenation of its pair.
  std::vector<std::uint64_t> joins_;
  PairTable pairs_;

  MorphemeTrie forward_;
  SarfDecoder decoder_;
  Normalizer normalizer_;
};

// The parsers behind from_pretrained, one per file, for texts held in memory.
[[nodiscard]] json::Parsed<std::vector<TalvikTokenizer::VocabEntry>> parse_vocab(std::string_view text);
[[nodiscard]] json::Parsed<std::vector<MergeRule>> parse_merges(std::string_view text);
[[nodiscard]] json::Parsed<MorphemeMap> parse_morphemes(std::string_view text);

}  // namespace talvik
