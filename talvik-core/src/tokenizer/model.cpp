// The tokenizer's construction: the vocabulary and its ids, the symbols and
// pair table of the merge model; and ids back to text.
#include "tokenizer/model.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "talvik/runtime/scratch.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

namespace {

// A rule of this rank can never beat the starting best rank of the merge loop.
constexpr std::uint32_t kNeverApplies = std::numeric_limits<std::uint32_t>::max();

// Every byte value once, so that the single-byte symbols have text to point at.
constexpr auto kByteValues = [] {
  // Each index b holds the byte b itself, so a one-byte view at kByteValues.data() + b reads as
  // that byte's own text for as long as the program runs.
  std::array<char, 256> bytes{};
  for (std::size_t b = 0; b < 256; ++b) bytes[b] = static_cast<char>(static_cast<unsigned char>(b));
  return bytes;
}();

}  // namespace

// ---- PairTable -----------------------------------------------------------------

void PairTable::reserve(std::size_t pairs) {
  // The callback rehashes held slots by their key when the table grows to room for `pairs` rules.
  table_.reserve(pairs, [](const Slot& slot) { return hash(slot.key); });
}

void PairTable::add(std::uint32_t left, std::uint32_t right, std::uint32_t rank, std::uint32_t result) {
  const std::uint64_t key = pair_key(left, right);
  // Until rank_orders runs, the entry's order field holds the rule's raw rank, not its dense
  // order.
  auto [slot, added] = table_.insert(hash(key), [key](const Slot& held) { return held.key == key; },
                                     Slot{key, {rank, result}}, [](const Slot& held) { return hash(held.key); });
  if (!added) slot.entry.result = result;  // the first rule's rank, the last rule's result
}

// Maps each distinct rank to its place among all distinct ranks and turns `never` into kNoOrder;
// for example ranks 5, 9, 5, 20 become orders 0, 1, 0, 2 and the count is 3, by either path.
std::uint32_t PairTable::rank_orders(std::uint32_t never) {
  // The distinct ranks in ascending order, then each rank's position among
  // them: by a table over the rank values when they are dense enough (rule
  // positions, as usual), else by sorting.
  std::uint32_t highest = 0;
  for (const Slot& slot : table_.slots()) {
    if (!Traits::is_empty(slot) && slot.entry.order != never) highest = std::max(highest, slot.entry.order);
  }
  // The arithmetic is 64-bit so that 4 * size cannot wrap; the dense table then costs at most a
  // few words per rule.
  if (std::uint64_t{highest} < 4 * std::uint64_t{table_.size()} + 1024) {
    std::vector<std::uint32_t> order_of(std::size_t{highest} + 1, 0);
    for (const Slot& slot : table_.slots()) {
      if (!Traits::is_empty(slot) && slot.entry.order != never) order_of[slot.entry.order] = 1;
    }
    std::uint32_t count = 0;
    // Marked ranks take a running count, so order_of[5], [9] and [20] become 0, 1 and 2; unmarked
    // slots are never read.
    for (std::uint32_t& o : order_of) o = o != 0 ? count++ : 0;
    for (Slot& slot : table_.slots()) {
      if (Traits::is_empty(slot)) continue;
      std::uint32_t& rank = slot.entry.order;
      rank = rank == never ? kNoOrder : order_of[rank];
    }
    order_count_ = count;
    return order_count_;
  }
  std::vector<std::uint32_t> ranks;
  ranks.reserve(table_.size());
  for (const Slot& slot : table_.slots()) {
    if (!Traits::is_empty(slot) && slot.entry.order != never) ranks.push_back(slot.entry.order);
  }
  std::sort(ranks.begin(), ranks.end());
  // After the sort and unique, a rank's lower_bound index is its dense order.
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  for (Slot& slot : table_.slots()) {
    if (Traits::is_empty(slot)) continue;
    std::uint32_t& rank = slot.entry.order;
    rank = rank == never ? kNoOrder
                         : static_cast<std::uint32_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin());
  }
  order_count_ = static_cast<std::uint32_t>(ranks.size());
  return order_count_;
}

// ---- construction ----------------------------------------------------------------

TalvikTokenizer::TalvikTokenizer(std::vector<VocabEntry> vocab, std::vector<MergeRule> merges,
                                 MorphemeMap morpheme_map)
    : merges_(std::move(merges)),
      morpheme_map_(std::move(morpheme_map)),
      forward_(MorphemeTrie::forward(morpheme_map_)),
      decoder_(morpheme_map_),
      normalizer_(Normalizer::per_character(NormalizationSettings{})) {
  vocab_.reserve(vocab.size());
  const auto text_at = [this](std::uint32_t position) -> std::string_view { return vocab_[position].first; };
  TextPositions position_of;
  position_of.reserve(vocab.size(), text_at);
  // Each text is inserted before it is moved into vocab_; at == next means it was new, otherwise
  // the repeated text keeps its first position and takes the later id.
  for (auto& [text, id] : vocab) {
    const auto next = static_cast<std::uint32_t>(vocab_.size());
    const std::uint32_t at = position_of.insert(text, next, text_at);
    if (at != next) {
      vocab_[at].second = id;
      continue;
    }
    vocab_.emplace_back(std::move(text), id);
  }
  // index_ids reads the finished, deduplicated vocab_, and the model takes position_of, whose
  // positions index that same vocab_.
  index_ids();
  model_ = std::make_shared<const MergeModel>(vocab_, merges_, position_of);
}

void TalvikTokenizer::index_ids() {
  std::uint32_t max_id = 0;
  for (const auto& entry : vocab_) max_id = std::max(max_id, entry.second);
  // Dense when that costs at most a few words per entry.
  const bool dense = !vocab_.empty() && max_id < 4 * vocab_.size() + 1024;
  if (dense) dense_ids_.assign(std::size_t{max_id} + 1, 0);
  // In vocabulary order, so where texts share an id the last one keeps it.
  for (std::size_t k = 0; k < vocab_.size(); ++k) {
    // Slots are stored one higher than the position so that 0 means no entry; for example vocab_
    // ids 7 and 3 give dense_ids_[7] = 1 and dense_ids_[3] = 2.
    const auto slot = static_cast<std::uint32_t>(k + 1);
    if (dense) {
      dense_ids_[vocab_[k].second] = slot;
    } else {
      sparse_ids_[vocab_[k].second] = slot;
    }
  }
}

// Symbols 0 to 255 are the bytes; each result text gets the next free symbol the first time it
// appears, so a result equal to a byte or to an earlier result reuses that symbol.
MergeModel::MergeModel(const std::vector<TalvikTokenizer::VocabEntry>& vocab, const std::vector<MergeRule>& merges,
                       const TextPositions& position_of) {
  // Intern the 256 bytes, then every distinct result. A rule whose left or
  // right part is neither can never see its pair and is left out.
  std::vector<std::string_view> symbol_text;
  symbol_text.reserve(256 + merges.size());
  const auto symbol_at = [&](std::uint32_t symbol) { return symbol_text[symbol]; };
  TextPositions symbol_of;
  symbol_of.reserve(256 + merges.size(), symbol_at);
  for (std::size_t b = 0; b < 256; ++b) {
    symbol_of.insert(std::string_view(kByteValues.data() + b, 1), static_cast<std::uint32_t>(b), symbol_at);
    symbol_text.emplace_back(kByteValues.data() + b, 1);
  }
  std::vector<std::uint32_t> result_of;
  result_of.reserve(merges.size());
  for (const MergeRule& rule : merges) {
    const auto next = static_cast<std::uint32_t>(symbol_text.size());
    result_of.push_back(symbol_of.insert(rule.result, next, symbol_at));
    if (result_of.back() == next) symbol_text.push_back(rule.result);
  }
  pairs_.reserve(merges.size());
  // Parts are looked up only after every result is interned, so a rule may use a result that a
  // later rule defines.
  for (std::size_t k = 0; k < merges.size(); ++k) {
    const std::uint32_t left = symbol_of.find(merges[k].pair.first, symbol_at);
    const std::uint32_t right = symbol_of.find(merges[k].pair.second, symbol_at);
    if (left != TextPositions::kNone && right != TextPositions::kNone) {
      pairs_.add(left, right, merges[k].rank, result_of[k]);
    }
  }
  // Rules given rank kNeverApplies get kNoOrder and are skipped by both merge loops.
  pairs_.rank_orders(kNeverApplies);
  find_joins(merges);
  const auto text_at = [&](std::uint32_t position) -> std::string_view { return vocab[position].first; };
  token_of_symbol_.reserve(symbol_text.size());
  for (const std::string_view text : symbol_text) {
    const std::uint32_t at = position_of.find(text, text_at);
    // token_of_symbol_ is indexed by symbol; a symbol whose text is not in the vocabulary becomes
    // kUnkId.
    token_of_symbol_.push_back(at == TextPositions::kNone ? kUnkId : vocab[at].second);
  }
}

// Builds a 65536-bit set of byte pairs (a, b) that stand side by side inside some rule's result;
// merge_into cuts the text wherever two neighbouring bytes are not in it. For example, result
// "abc" sets bits 24930 ('a' << 8 | 'b') and 25187, that is word 389, bit 34, and word 393, bit
// 35.
void MergeModel::find_joins(const std::vector<MergeRule>& merges) {
  std::vector<std::uint64_t> joins(256 * 256 / 64, 0);
  for (const MergeRule& rule : merges) {
    const auto& [left, right] = rule.pair;
    const std::string_view result = rule.result;
    // A result that is not exactly its two parts joined would break the reasoning that a symbol's
    // bytes are its text, so the function returns without assigning joins_ and merge_into does not
    // split.
    if (result.size() != left.size() + right.size() || !result.starts_with(left) || !result.ends_with(right)) return;
    for (std::size_t k = 1; k < result.size(); ++k) {
      const std::size_t bit = (std::size_t{static_cast<unsigned char>(result[k - 1])} << 8) |
                              static_cast<unsigned char>(result[k]);
      joins[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
  }
  joins_ = std::move(joins);
}

const std::string* TalvikTokenizer::id_to_token(std::uint32_t id) const noexcept {
  std::uint32_t slot = 0;
  // With a dense table, ids past its end give null; the sparse map is used only when no dense
  // table was built.
  if (!dense_ids_.empty()) {
    if (id < dense_ids_.size()) slot = dense_ids_[id];
  } else if (!sparse_ids_.empty()) {
    const auto found = sparse_ids_.find(id);
    if (found != sparse_ids_.end()) slot = found->second;
  }
  return slot == 0 ? nullptr : &vocab_[slot - 1].first;
}

// ---- ids to text -------------------------------------------------------------------

void TalvikTokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens, std::u32string& out,
                             char32_t& max_char) const {
  // Token texts are joined as bytes before conversion, so a UTF-8 sequence split across tokens is
  // read whole; ids with no vocabulary text are dropped.
  std::string joined;
  for (const std::uint32_t id : ids) {
    if (skip_special_tokens && (id == kPadId || id == kBosId || id == kEosId)) continue;
    if (const std::string* token = id_to_token(id)) joined += *token;
  }
  scratch::Buffer text;
  char32_t text_max = 0;
  utf8::append_code_points(text.text(), joined, text_max);
  decoder_.decode(std::span<const char32_t>(text.text()), out, max_char);
}

std::string TalvikTokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  scratch::Buffer points;
  char32_t max_char = 0;
  decode(ids, skip_special_tokens, points.text(), max_char);
  std::string out;
  utf8::append_utf8(out, std::span<const char32_t>(points.text()));
  return out;
}

// All texts append to the one texts.points buffer, and max_char restarts at 0 so each close sees
// only that text's own largest character.
BatchResults TalvikTokenizer::decode_batch(std::span<const std::span<const std::uint32_t>> batch,
                                           bool skip_special_tokens) const {
  BatchResults texts;
  for (const auto ids : batch) {
    char32_t max_char = 0;
    decode(ids, skip_special_tokens, texts.points, max_char);
    texts.close(max_char);
  }
  return texts;
}

}  // namespace talvik
