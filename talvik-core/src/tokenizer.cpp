#include "talvik/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "talvik/utf8.hpp"

namespace talvik {

namespace {

// A rule of this rank can never beat the starting best rank of the merge loop.
constexpr std::uint32_t kNeverApplies = std::numeric_limits<std::uint32_t>::max();
// The symbol of a node that a merge removed.
constexpr std::uint32_t kRemoved = std::numeric_limits<std::uint32_t>::max();

// Every byte value once, so that the single-byte symbols have text to point at.
constexpr auto kByteValues = [] {
  std::array<char, 256> bytes{};
  for (std::size_t b = 0; b < 256; ++b) bytes[b] = static_cast<char>(static_cast<unsigned char>(b));
  return bytes;
}();

[[nodiscard]] constexpr std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) noexcept {
  return (std::uint64_t{left} << 32) | right;
}

// ---- the merge -----------------------------------------------------------------
//
// The symbols form a linked list over the positions of their first bytes, so a
// node's position orders it exactly as the rescanning definition's list index
// does. Every adjacent pair that some rule can merge is put on a min-heap keyed
// by (rank, position) when it comes into being. A popped entry is taken only
// if its two nodes still hold the symbols it was made for and are still
// neighbours; then it describes a pair present right now with exactly that
// rank, and as every present pair has an entry, the smallest valid entry is
// the pair the rescanning loop would pick: the lowest rank, the leftmost among
// equals. Everything else is stale and skipped. O(n log n) per text.

template <class Index>
struct Candidate {
  std::uint32_t rank;
  Index position;  // of the left node
  std::uint32_t left;
  std::uint32_t right;
};

template <class Index>
struct Later {
  bool operator()(const Candidate<Index>& a, const Candidate<Index>& b) const noexcept {
    return a.rank != b.rank ? a.rank > b.rank : a.position > b.position;
  }
};

// Per-thread working memory, reused by every call on the thread.
template <class Index>
struct MergeScratch {
  std::vector<std::uint32_t> symbol;
  std::vector<Index> next;
  std::vector<Index> prev;
  std::vector<Candidate<Index>> heap;
};

template <class Index>
void merge_symbols(std::string_view bytes, const PairTable& pairs, const std::vector<std::uint32_t>& token_of_symbol,
                   std::vector<std::uint32_t>& ids) {
  const auto n = static_cast<Index>(bytes.size());
  if (n == 0) return;
  constexpr Index kNone = std::numeric_limits<Index>::max();
  thread_local MergeScratch<Index> scratch;
  auto& symbol = scratch.symbol;
  auto& next = scratch.next;
  auto& prev = scratch.prev;
  auto& heap = scratch.heap;
  symbol.resize(n);
  next.resize(n);
  prev.resize(n);
  heap.clear();
  for (Index i = 0; i < n; ++i) {
    symbol[i] = static_cast<unsigned char>(bytes[i]);
    next[i] = i + 1;  // n: the end
    prev[i] = i == 0 ? kNone : i - 1;
  }
  const auto offer = [&](Index left_node, Index right_node) {
    const std::uint32_t left = symbol[left_node];
    const std::uint32_t right = symbol[right_node];
    const PairTable::Entry* rule = pairs.find(left, right);
    if (rule == nullptr || rule->rank == kNeverApplies) return false;
    heap.push_back({rule->rank, left_node, left, right});
    return true;
  };
  for (Index i = 0; i + 1 < n; ++i) offer(i, i + 1);
  const Later<Index> later;
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Candidate<Index> c = heap.back();
    heap.pop_back();
    const Index i = c.position;
    if (symbol[i] != c.left) continue;
    const Index j = next[i];
    if (j == n || symbol[j] != c.right) continue;
    symbol[i] = pairs.find(c.left, c.right)->result;
    symbol[j] = kRemoved;
    next[i] = next[j];
    if (next[i] != n) prev[next[i]] = i;
    if (prev[i] != kNone && offer(prev[i], i)) std::push_heap(heap.begin(), heap.end(), later);
    if (next[i] != n && offer(i, next[i])) std::push_heap(heap.begin(), heap.end(), later);
  }
  for (Index i = 0; i != n; i = next[i]) ids.push_back(token_of_symbol[symbol[i]]);
}

}  // namespace

// ---- PairTable -----------------------------------------------------------------

std::size_t PairTable::slot_of(std::uint64_t key) const noexcept {
  const std::size_t mask = keys_.size() - 1;
  std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
  while (keys_[slot] != kEmpty && keys_[slot] != key) slot = (slot + 1) & mask;
  return slot;
}

void PairTable::reserve(std::size_t pairs) {
  std::size_t capacity = 16;
  while (capacity < pairs * 2) capacity *= 2;
  if (capacity <= keys_.size()) return;
  std::vector<std::uint64_t> old_keys(capacity, kEmpty);
  std::vector<Entry> old_entries(capacity);
  old_keys.swap(keys_);
  old_entries.swap(entries_);
  for (std::size_t k = 0; k < old_keys.size(); ++k) {
    if (old_keys[k] == kEmpty) continue;
    const std::size_t slot = slot_of(old_keys[k]);
    keys_[slot] = old_keys[k];
    entries_[slot] = old_entries[k];
  }
}

void PairTable::grow() { reserve(std::max<std::size_t>(used_ + 1, keys_.size())); }

void PairTable::add(std::uint32_t left, std::uint32_t right, std::uint32_t rank, std::uint32_t result) {
  if ((used_ + 1) * 2 > keys_.size()) grow();
  const std::uint64_t key = pair_key(left, right);
  const std::size_t slot = slot_of(key);
  if (keys_[slot] == key) {
    entries_[slot].result = result;  // the first rule's rank, the last rule's result
    return;
  }
  keys_[slot] = key;
  entries_[slot] = {rank, result};
  ++used_;
}

const PairTable::Entry* PairTable::find(std::uint32_t left, std::uint32_t right) const noexcept {
  if (keys_.empty()) return nullptr;
  const std::size_t slot = slot_of(pair_key(left, right));
  return keys_[slot] == kEmpty ? nullptr : &entries_[slot];
}

// ---- construction ----------------------------------------------------------------

TalvikTokenizer::TalvikTokenizer(std::vector<VocabEntry> vocab, std::vector<MergeRule> merges,
                                 MorphemeMap morpheme_map)
    : merges_(std::move(merges)),
      morpheme_map_(std::move(morpheme_map)),
      forward_(MorphemeTrie::forward(morpheme_map_)),
      decoder_(MorphemeTrie::reverse(morpheme_map_)),
      normalizer_(Normalizer::per_character(NormalizationSettings{})) {
  // The vector never grows past this, so views of its keys stay valid.
  vocab_.reserve(vocab.size());
  std::unordered_map<std::string_view, std::uint32_t> position_of;
  position_of.reserve(vocab.size());
  for (auto& [text, id] : vocab) {
    const auto found = position_of.find(text);
    if (found != position_of.end()) {
      vocab_[found->second].second = id;
      continue;
    }
    vocab_.emplace_back(std::move(text), id);
    position_of.emplace(vocab_.back().first, static_cast<std::uint32_t>(vocab_.size() - 1));
  }
  index_ids();
  build_model(position_of);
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

void TalvikTokenizer::build_model(const std::unordered_map<std::string_view, std::uint32_t>& position_of) {
  // Intern the 256 bytes, then every distinct result. A rule whose left or
  // right part is neither can never see its pair and is left out.
  std::vector<std::string_view> symbol_text;
  symbol_text.reserve(256 + merges_.size());
  std::unordered_map<std::string_view, std::uint32_t> symbol_of;
  symbol_of.reserve(256 + merges_.size());
  for (std::size_t b = 0; b < 256; ++b) {
    symbol_text.emplace_back(kByteValues.data() + b, 1);
    symbol_of.emplace(symbol_text.back(), static_cast<std::uint32_t>(b));
  }
  for (const MergeRule& rule : merges_) {
    if (symbol_of.try_emplace(rule.result, static_cast<std::uint32_t>(symbol_text.size())).second) {
      symbol_text.push_back(rule.result);
    }
  }
  pairs_.reserve(merges_.size());
  for (const MergeRule& rule : merges_) {
    const auto left = symbol_of.find(rule.pair.first);
    const auto right = symbol_of.find(rule.pair.second);
    if (left == symbol_of.end() || right == symbol_of.end()) continue;
    pairs_.add(left->second, right->second, rule.rank, symbol_of.at(rule.result));
  }
  token_of_symbol_.reserve(symbol_text.size());
  for (const std::string_view text : symbol_text) {
    const auto found = position_of.find(text);
    token_of_symbol_.push_back(found == position_of.end() ? kUnkId : vocab_[found->second].second);
  }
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

// ---- text to ids -------------------------------------------------------------------

std::string TalvikTokenizer::prepare(std::string_view text) const {
  std::string normalized = normalizer_(text);
  if (forward_.entry_count() == 0) return normalized;
  return utf8::to_valid_lossy(forward_.replace_longest(normalized));
}

void TalvikTokenizer::merge_into(std::string_view bytes, std::vector<std::uint32_t>& ids) const {
  if (bytes.size() < std::numeric_limits<std::uint32_t>::max()) {
    merge_symbols<std::uint32_t>(bytes, pairs_, token_of_symbol_, ids);
  } else {
    merge_symbols<std::uint64_t>(bytes, pairs_, token_of_symbol_, ids);
  }
}

std::vector<std::uint32_t> TalvikTokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const std::string bytes = prepare(text);
  std::vector<std::uint32_t> ids;
  ids.reserve(bytes.size() / 2 + 2);
  if (add_special_tokens) ids.push_back(kBosId);
  merge_into(bytes, ids);
  if (add_special_tokens) ids.push_back(kEosId);
  return ids;
}

std::vector<std::string> TalvikTokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> tokens;
  for (const std::uint32_t id : encode(text, false)) {
    if (const std::string* token = id_to_token(id)) tokens.push_back(utf8::to_valid_lossy(*token));
  }
  return tokens;
}

std::vector<std::vector<std::uint32_t>> TalvikTokenizer::encode_batch(std::span<const std::string_view> texts,
                                                                       bool add_special_tokens, bool padding) const {
  std::vector<std::vector<std::uint32_t>> batch;
  batch.reserve(texts.size());
  std::size_t longest = 0;
  for (const std::string_view text : texts) {
    batch.push_back(encode(text, add_special_tokens));
    longest = std::max(longest, batch.back().size());
  }
  if (padding) {
    for (auto& ids : batch) ids.resize(longest, kPadId);
  }
  return batch;
}

// ---- ids to text -------------------------------------------------------------------

std::string TalvikTokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  std::string joined;
  for (const std::uint32_t id : ids) {
    if (skip_special_tokens && (id == kPadId || id == kBosId || id == kEosId)) continue;
    if (const std::string* token = id_to_token(id)) joined += *token;
  }
  return decoder_.decode(utf8::to_valid_lossy(std::move(joined)));
}

std::vector<std::string> TalvikTokenizer::decode_batch(std::span<const std::span<const std::uint32_t>> batch,
                                                       bool skip_special_tokens) const {
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const auto ids : batch) texts.push_back(decode(ids, skip_special_tokens));
  return texts;
}

}  // namespace talvik
