// The tokenizer's construction: the vocabulary and its ids, the symbols and
// pair table of the merge model; and ids back to text.
#include "tokenizer/model.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "talvik/runtime/scratch.hpp"
#include "talvik/text/utf8.hpp"
#include "text/bytes.hpp"

namespace talvik {

namespace {

// A rule of this rank can never beat the starting best rank of the merge loop.
constexpr std::uint32_t kNeverApplies = std::numeric_limits<std::uint32_t>::max();

// Every byte value once, so that the single-byte symbols have text to point at.
constexpr auto kByteValues = [] {
  std::array<char, 256> bytes{};
  for (std::size_t b = 0; b < 256; ++b) bytes[b] = static_cast<char>(static_cast<unsigned char>(b));
  return bytes;
}();

[[nodiscard]] constexpr std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) noexcept {
  return (std::uint64_t{left} << 32) | right;
}

}  // namespace

// ---- PairTable -----------------------------------------------------------------

void PairTable::reserve(std::size_t pairs) {
  std::size_t capacity = 16;
  while (capacity < pairs * 2) capacity *= 2;
  if (capacity <= slots_.size()) return;
  std::vector<Slot> old(capacity, Slot{kEmpty, {0, 0}});
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.key != kEmpty) slots_[slot_of(slot.key)] = slot;
  }
}

void PairTable::add(std::uint32_t left, std::uint32_t right, std::uint32_t rank, std::uint32_t result) {
  if ((used_ + 1) * 2 > slots_.size()) reserve(std::max<std::size_t>(used_ + 1, slots_.size()));
  const std::uint64_t key = pair_key(left, right);
  Slot& slot = slots_[slot_of(key)];
  if (slot.key == key) {
    slot.entry.result = result;  // the first rule's rank, the last rule's result
    return;
  }
  slot = {key, {rank, result}};
  ++used_;
}

std::uint32_t PairTable::rank_orders(std::uint32_t never) {
  // The distinct ranks in ascending order, then each rank's position among
  // them: by a table over the rank values when they are dense enough (rule
  // positions, as usual), else by sorting.
  std::uint32_t highest = 0;
  for (const Slot& slot : slots_) {
    if (slot.key != kEmpty && slot.entry.order != never) highest = std::max(highest, slot.entry.order);
  }
  if (std::uint64_t{highest} < 4 * std::uint64_t{used_} + 1024) {
    std::vector<std::uint32_t> order_of(std::size_t{highest} + 1, 0);
    for (const Slot& slot : slots_) {
      if (slot.key != kEmpty && slot.entry.order != never) order_of[slot.entry.order] = 1;
    }
    std::uint32_t count = 0;
    for (std::uint32_t& o : order_of) o = o != 0 ? count++ : 0;
    for (Slot& slot : slots_) {
      if (slot.key == kEmpty) continue;
      std::uint32_t& rank = slot.entry.order;
      rank = rank == never ? kNoOrder : order_of[rank];
    }
    order_count_ = count;
    return order_count_;
  }
  std::vector<std::uint32_t> ranks;
  ranks.reserve(used_);
  for (const Slot& slot : slots_) {
    if (slot.key != kEmpty && slot.entry.order != never) ranks.push_back(slot.entry.order);
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  for (Slot& slot : slots_) {
    if (slot.key == kEmpty) continue;
    std::uint32_t& rank = slot.entry.order;
    rank = rank == never ? kNoOrder
                         : static_cast<std::uint32_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin());
  }
  order_count_ = static_cast<std::uint32_t>(ranks.size());
  return order_count_;
}

// ---- text index ------------------------------------------------------------------

// Byte strings -> numbers, for construction only: open addressing over views
// of strings that outlive the index, with a cheap hash of eight bytes at a time.
class TextIndex {
 public:
  explicit TextIndex(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
  }

  // The number of `text`, inserting `number` for a new text.
  std::uint32_t emplace(std::string_view text, std::uint32_t number) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Slot& slot = slots_[slot_of(text)];
    if (slot.used) return slot.number;
    slot = {text, number, true};
    ++used_;
    return number;
  }

  [[nodiscard]] const std::uint32_t* find(std::string_view text) const noexcept {
    const Slot& slot = slots_[slot_of(text)];
    return slot.used ? &slot.number : nullptr;
  }

 private:
  struct Slot {
    std::string_view text;
    std::uint32_t number = 0;
    bool used = false;
  };

  [[nodiscard]] std::size_t slot_of(std::string_view text) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(bytes::hash(text)) & mask;
    while (slots_[slot].used && slots_[slot].text != text) slot = (slot + 1) & mask;
    return slot;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.used) slots_[slot_of(slot.text)] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// ---- construction ----------------------------------------------------------------

TalvikTokenizer::TalvikTokenizer(std::vector<VocabEntry> vocab, std::vector<MergeRule> merges,
                                 MorphemeMap morpheme_map)
    : merges_(std::move(merges)),
      morpheme_map_(std::move(morpheme_map)),
      forward_(CodePointTrie::forward(morpheme_map_)),
      decoder_(morpheme_map_),
      normalizer_(Normalizer::per_character(NormalizationSettings{})) {
  // The vector never grows past this, so views of its keys stay valid.
  vocab_.reserve(vocab.size());
  TextIndex position_of(vocab.size());
  for (auto& [text, id] : vocab) {
    if (const std::uint32_t* at = position_of.find(text)) {
      vocab_[*at].second = id;
      continue;
    }
    vocab_.emplace_back(std::move(text), id);
    position_of.emplace(vocab_.back().first, static_cast<std::uint32_t>(vocab_.size() - 1));
  }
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
    const auto slot = static_cast<std::uint32_t>(k + 1);
    if (dense) {
      dense_ids_[vocab_[k].second] = slot;
    } else {
      sparse_ids_[vocab_[k].second] = slot;
    }
  }
}

MergeModel::MergeModel(const std::vector<TalvikTokenizer::VocabEntry>& vocab, const std::vector<MergeRule>& merges,
                       const TextIndex& position_of) {
  // Intern the 256 bytes, then every distinct result. A rule whose left or
  // right part is neither can never see its pair and is left out.
  std::vector<std::string_view> symbol_text;
  symbol_text.reserve(256 + merges.size());
  TextIndex symbol_of(256 + merges.size());
  for (std::size_t b = 0; b < 256; ++b) {
    symbol_text.emplace_back(kByteValues.data() + b, 1);
    symbol_of.emplace(symbol_text.back(), static_cast<std::uint32_t>(b));
  }
  std::vector<std::uint32_t> result_of;
  result_of.reserve(merges.size());
  for (const MergeRule& rule : merges) {
    const auto next = static_cast<std::uint32_t>(symbol_text.size());
    result_of.push_back(symbol_of.emplace(rule.result, next));
    if (result_of.back() == next) symbol_text.push_back(rule.result);
  }
  pairs_.reserve(merges.size());
  for (std::size_t k = 0; k < merges.size(); ++k) {
    const std::uint32_t* left = symbol_of.find(merges[k].pair.first);
    const std::uint32_t* right = symbol_of.find(merges[k].pair.second);
    if (left != nullptr && right != nullptr) pairs_.add(*left, *right, merges[k].rank, result_of[k]);
  }
  pairs_.rank_orders(kNeverApplies);
  find_joins(merges);
  token_of_symbol_.reserve(symbol_text.size());
  for (const std::string_view text : symbol_text) {
    const std::uint32_t* at = position_of.find(text);
    token_of_symbol_.push_back(at == nullptr ? kUnkId : vocab[*at].second);
  }
}

void MergeModel::find_joins(const std::vector<MergeRule>& merges) {
  std::vector<std::uint64_t> joins(256 * 256 / 64, 0);
  for (const MergeRule& rule : merges) {
    const auto& [left, right] = rule.pair;
    const std::string_view result = rule.result;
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
  std::string joined;
  for (const std::uint32_t id : ids) {
    if (skip_special_tokens && (id == kPadId || id == kBosId || id == kEosId)) continue;
    if (const std::string* token = id_to_token(id)) joined += *token;
  }
  scratch::Buffer text;
  char32_t text_max = 0;
  utf8::append_code_points(text.text(), joined, text_max);
  decoder_.decode_units(std::span<const char32_t>(text.text()), out, max_char);
}

std::string TalvikTokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  scratch::Buffer points;
  char32_t max_char = 0;
  decode(ids, skip_special_tokens, points.text(), max_char);
  std::string out;
  utf8::append_utf8(out, std::span<const char32_t>(points.text()));
  return out;
}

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
