// The merge: a text's single bytes merged by the rules, lowest rank first,
// leftmost among equals; and the tokenizer's way from text to ids.
#include "tokenizer/model.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "talvik/runtime/scratch.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

namespace {

constexpr std::uint32_t kNoOrder = PairTable::kNoOrder;
// Up to this many bytes, a text (or piece) merges with the min tree (see
// merge_tree); beyond, with buckets per rank (see merge_symbols), whose cost
// grows less with length.
constexpr std::size_t kTreeText = 2048;
// How many pops ahead the merge loop prefetches the nodes of a bucket's run.
constexpr std::size_t kLookahead = 8;
// The symbol of a node that a merge removed.
constexpr std::uint32_t kRemoved = std::numeric_limits<std::uint32_t>::max();

// ---- the merge -----------------------------------------------------------------
//
// The symbols form a linked list over the positions of their first bytes, so a
// node's position orders it exactly as the rescanning definition's list index
// does. Every adjacent pair that some rule can merge is queued under the order
// of its rank (ranks made dense at construction) when it comes into being. A
// queued pair is taken only if its two nodes still hold the symbols it was
// queued with and are still neighbours: then it is a pair present right now
// with exactly that rank. Every present pair is queued, so the smallest valid
// entry by (rank, position) is the pair the rescanning loop would pick: the
// lowest rank, the leftmost among equals. Everything else is stale and skipped.
//
// The queue is a bucket per rank order with a two-level bitmap of the
// non-empty ones. The pairs of the initial scan arrive in ascending position,
// so they form a sorted run per bucket, taken in order; pairs made by merges
// go to a small min-heap per bucket. A text costs O(n log n) at worst and
// nearly linear time in practice, with few cache misses.

template <class Index>
struct Pending {
  Index position;  // of the left node
  std::uint32_t left;
  std::uint32_t right;
  std::uint32_t result;
};

template <class Index>
struct LaterPosition {
  bool operator()(const Pending<Index>& a, const Pending<Index>& b) const noexcept { return a.position > b.position; }
};

template <class Index>
struct Bucket {
  std::vector<Pending<Index>> run;  // ascending positions, taken from `cursor` on
  std::size_t cursor = 0;
  std::vector<Pending<Index>> late;  // a min-heap by position
  bool used = false;

  [[nodiscard]] bool empty() const noexcept { return cursor == run.size() && late.empty(); }
};

// One symbol of the list; the three fields of a node share a cache line.
template <class Index>
struct Node {
  std::uint32_t symbol;
  Index next;  // n at the end
  Index prev;  // kNone at the start
};

// Per-thread working memory, reused by every call on the thread. A call leaves
// every bucket empty and every bit clear; `dirty` marks a call that did not
// get that far (an allocation failed), and the next one starts from scratch.
template <class Index>
struct MergeScratch {
  std::vector<Node<Index>> nodes;
  std::vector<Bucket<Index>> buckets;
  std::vector<std::uint64_t> words;    // bit o: bucket o is not empty
  std::vector<std::uint64_t> summary;  // bit w: words[w] is not zero
  std::vector<std::uint32_t> used;     // buckets touched by this call
  bool dirty = false;

  void prepare(std::size_t orders) {
    if (dirty) {
      buckets.clear();
      words.clear();
      summary.clear();
      used.clear();
    }
    dirty = true;
    if (buckets.size() < orders) buckets.resize(orders);
    const std::size_t word_count = (buckets.size() + 63) / 64;
    if (words.size() < word_count) words.resize(word_count, 0);
    if (summary.size() < (word_count + 63) / 64) summary.resize((word_count + 63) / 64, 0);
  }

  void release() {
    for (const std::uint32_t o : used) {
      Bucket<Index>& b = buckets[o];
      b.run.clear();
      b.late.clear();
      b.cursor = 0;
      b.used = false;
    }
    used.clear();
    dirty = false;
  }

  void mark(std::uint32_t order) noexcept {
    words[order >> 6] |= std::uint64_t{1} << (order & 63);
    summary[order >> 12] |= std::uint64_t{1} << ((order >> 6) & 63);
  }

  void unmark(std::uint32_t order) noexcept {
    std::uint64_t& word = words[order >> 6];
    word &= ~(std::uint64_t{1} << (order & 63));
    if (word == 0) summary[order >> 12] &= ~(std::uint64_t{1} << ((order >> 6) & 63));
  }

  // The first non-empty bucket at or after `from`, or kNoOrder.
  [[nodiscard]] std::uint32_t first_from(std::uint32_t from) const noexcept {
    std::size_t w = from >> 6;
    if (w >= words.size()) return kNoOrder;
    if (const std::uint64_t bits = words[w] & (~std::uint64_t{0} << (from & 63))) {
      return static_cast<std::uint32_t>((w << 6) + static_cast<std::size_t>(std::countr_zero(bits)));
    }
    ++w;
    std::size_t s = w >> 6;
    if (s >= summary.size()) return kNoOrder;
    std::uint64_t bits = (w & 63) == 0 ? summary[s] : summary[s] & (~std::uint64_t{0} << (w & 63));
    for (;;) {
      if (bits != 0) {
        const std::size_t word = (s << 6) + static_cast<std::size_t>(std::countr_zero(bits));
        return static_cast<std::uint32_t>((word << 6) + static_cast<std::size_t>(std::countr_zero(words[word])));
      }
      if (++s >= summary.size()) return kNoOrder;
      bits = summary[s];
    }
  }
};

// Out of line, so that the merge loop looks the thread-local up once: the
// compiler would otherwise repeat the lookup (a call in a shared library) at
// every use.
template <class Index>
[[gnu::noinline]] MergeScratch<Index>& scratch_of_this_thread() {
  thread_local MergeScratch<Index> scratch;
  return scratch;
}

// Merges the pair at node i if it still is (left, right): the left node takes
// the result, the right one leaves the list. False for a stale entry.
template <class Index>
[[gnu::always_inline]] inline bool merge_at(std::vector<Node<Index>>& node, Index i, std::uint32_t left,
                                            std::uint32_t right, std::uint32_t result, Index n) noexcept {
  Node<Index>& a = node[i];
  if (a.symbol != left || a.next == n) return false;
  Node<Index>& b = node[a.next];
  if (b.symbol != right) return false;
  a.symbol = result;
  b.symbol = kRemoved;
  a.next = b.next;
  if (a.next != n) node[a.next].prev = i;
  return true;
}

// ---- the min tree ------------------------------------------------------------------
//
// The rescanning definition itself, with the scan made cheap: every position k
// holds the order of the pair (k, next[k]) (kNoOrder when there is none), and
// a tree of minima over groups of kFan positions, level above level, gives the
// lowest order anywhere at its top. Walking down from the top to the first
// group holding that minimum, level by level, finds the leftmost position with
// the lowest order: exactly the pair that a full rescan picks. A merge changes
// the orders at three positions (the removed right node, the merged node and
// its left neighbour); each change refreshes its groups upwards until a group's
// minimum stays the same. A group is one or two vector compares, so a merge
// costs a few dozen instructions at any length, with no stale entries and no
// per-rank memory.

constexpr std::size_t kFan = 16;
// Levels of the tree at most: kFan^8 positions is more than any 32-bit length.
constexpr std::size_t kMaxLevels = 9;

}  // namespace

// Outside the unnamed namespace and with its destructor out of line: for a
// thread_local of an internal type in this file (which also holds
// target_clones functions), clang 16 emits no destructor and the link fails.
// The buffers are sized out of line for the same reason: clang 16 does not
// emit the vector code that only merge_tree's clones would use.
namespace tokenizer_detail {
struct TreeScratch {
  std::vector<std::uint32_t> symbol;
  std::vector<std::uint32_t> result;  // what the pair at k becomes
  std::vector<std::uint32_t> next;    // n at the end
  std::vector<std::uint32_t> prev;    // kNone at the start
  std::vector<std::uint32_t> order;   // all levels, the positions' own orders first

  TreeScratch() = default;
  ~TreeScratch();
  // Room for n positions and `total` orders, every order kNoOrder.
  void prepare(std::size_t n, std::size_t total);
};

TreeScratch::~TreeScratch() = default;

void TreeScratch::prepare(std::size_t n, std::size_t total) {
  symbol.resize(n);
  result.resize(n);
  next.resize(n);
  prev.resize(n);
  order.assign(total, kNoOrder);
}
}  // namespace tokenizer_detail

namespace {
using tokenizer_detail::TreeScratch;

[[gnu::noinline]] TreeScratch& tree_scratch_of_this_thread() {
  thread_local TreeScratch scratch;
  return scratch;
}

// A group is two vectors of eight lanes (of the instruction set the caller
// is compiled for); both scans below reduce them by halving shuffles.
using Lanes = std::uint32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline std::uint32_t group_min(const std::uint32_t* a) noexcept {
  Lanes m;
  Lanes high;
  std::memcpy(&m, a, sizeof m);
  std::memcpy(&high, a + 8, sizeof high);
  m = m < high ? m : high;
  high = __builtin_shufflevector(m, m, 4, 5, 6, 7, 0, 1, 2, 3);
  m = m < high ? m : high;
  high = __builtin_shufflevector(m, m, 2, 3, 0, 1, 6, 7, 4, 5);
  m = m < high ? m : high;
  high = __builtin_shufflevector(m, m, 1, 0, 3, 2, 5, 4, 7, 6);
  m = m < high ? m : high;
  return m[0];
}

// The first k < kFan with a[k] == v; v must occur in the group.
[[gnu::always_inline]] inline std::size_t first_in_group(const std::uint32_t* a, std::uint32_t v) noexcept {
  const Lanes needle = Lanes{} + v;
  const Lanes low_bits = {1, 2, 4, 8, 16, 32, 64, 128};
  const Lanes high_bits = low_bits << 8;
  Lanes low;
  Lanes high;
  std::memcpy(&low, a, sizeof low);
  std::memcpy(&high, a + 8, sizeof high);
  const Lanes none = {};
  Lanes bits = (low == needle ? low_bits : none) | (high == needle ? high_bits : none);
  bits |= __builtin_shufflevector(bits, bits, 4, 5, 6, 7, 0, 1, 2, 3);
  bits |= __builtin_shufflevector(bits, bits, 2, 3, 0, 1, 6, 7, 4, 5);
  bits |= __builtin_shufflevector(bits, bits, 1, 0, 3, 2, 5, 4, 7, 6);
  return static_cast<std::size_t>(std::countr_zero(bits[0]));
}

[[gnu::target_clones("avx2", "sse4.1", "default")]] void merge_tree(
    std::string_view bytes, const PairTable& pairs, const std::vector<std::uint32_t>& token_of_symbol,
    std::vector<std::uint32_t>& ids) {
  using Index = std::uint32_t;
  constexpr Index kNone = std::numeric_limits<Index>::max();
  const auto n = static_cast<Index>(bytes.size());
  if (n == 0) return;
  // Level l starts at start[l]; every level is padded with kNoOrder to whole
  // groups, and the top one is a single group.
  std::array<std::size_t, kMaxLevels + 1> start{};
  std::size_t top = 0;
  std::size_t size = (std::size_t{n} + kFan - 1) / kFan * kFan;
  std::size_t total = size;
  while (size > kFan) {
    size = (size / kFan + kFan - 1) / kFan * kFan;
    start[++top] = total;
    total += size;
  }
  TreeScratch& scratch = tree_scratch_of_this_thread();
  scratch.prepare(n, total);
  std::uint32_t* const symbol = scratch.symbol.data();
  std::uint32_t* const result = scratch.result.data();
  Index* const next = scratch.next.data();
  Index* const prev = scratch.prev.data();
  std::uint32_t* const order = scratch.order.data();
  const auto look_up = [&](Index k) {
    const PairTable::Entry* rule = next[k] == n ? nullptr : pairs.find(symbol[k], symbol[next[k]]);
    order[k] = rule == nullptr ? kNoOrder : rule->order;
    result[k] = rule == nullptr ? 0 : rule->result;
  };
  // After order[k] changed: each group minimum above it, until one stays.
  const auto raise = [&](std::size_t k) {
    for (std::size_t l = 1; l <= top; ++l) {
      k /= kFan;
      const std::uint32_t m = group_min(order + start[l - 1] + k * kFan);
      std::uint32_t& above = order[start[l] + k];
      if (above == m) return;
      above = m;
    }
  };
  for (Index i = 0; i < n; ++i) {
    symbol[i] = static_cast<unsigned char>(bytes[i]);
    next[i] = i + 1;
    prev[i] = i == 0 ? kNone : i - 1;
  }
  for (Index i = 0; i < n; ++i) look_up(i);
  for (std::size_t l = 1; l <= top; ++l) {
    for (std::size_t g = 0; g < start[l] - start[l - 1]; g += kFan) {
      order[start[l] + g / kFan] = group_min(order + start[l - 1] + g);
    }
  }
  for (;;) {
    const std::uint32_t best = group_min(order + start[top]);
    if (best == kNoOrder) break;
    std::size_t at = 0;
    for (std::size_t l = top + 1; l-- > 0;) {
      at = at * kFan + first_in_group(order + start[l] + at * kFan, best);
    }
    const auto i = static_cast<Index>(at);
    const Index j = next[i];
    symbol[i] = result[i];
    order[j] = kNoOrder;
    raise(j);
    next[i] = next[j];
    if (next[i] != n) prev[next[i]] = i;
    look_up(i);
    raise(i);
    if (const Index p = prev[i]; p != kNone) {
      look_up(p);
      raise(p);
    }
  }
  for (Index i = 0; i != n; i = next[i]) ids.push_back(token_of_symbol[symbol[i]]);
}

template <class Index>
void merge_symbols(std::string_view bytes, const PairTable& pairs, const std::vector<std::uint32_t>& token_of_symbol,
                   std::vector<std::uint32_t>& ids) {
  const auto n = static_cast<Index>(bytes.size());
  if (n == 0) return;
  constexpr Index kNone = std::numeric_limits<Index>::max();
  MergeScratch<Index>& scratch = scratch_of_this_thread<Index>();
  scratch.prepare(pairs.order_count());
  auto& node = scratch.nodes;
  node.resize(n);
  for (Index i = 0; i < n; ++i) node[i] = {static_cast<unsigned char>(bytes[i]), i + 1, i == 0 ? kNone : i - 1};
  std::uint32_t lowest = kNoOrder;
  const LaterPosition<Index> later;
  const auto offer = [&](Index left_node, Index right_node, bool initial) {
    const std::uint32_t left = node[left_node].symbol;
    const std::uint32_t right = node[right_node].symbol;
    const PairTable::Entry* rule = pairs.find(left, right);
    if (rule == nullptr || rule->order == kNoOrder) return;
    Bucket<Index>& bucket = scratch.buckets[rule->order];
    if (!bucket.used) {
      bucket.used = true;
      scratch.used.push_back(rule->order);
    }
    if (initial) {
      bucket.run.push_back({left_node, left, right, rule->result});
    } else {
      bucket.late.push_back({left_node, left, right, rule->result});
      std::push_heap(bucket.late.begin(), bucket.late.end(), later);
    }
    scratch.mark(rule->order);
    lowest = std::min(lowest, rule->order);
  };
  for (Index i = 0; i + 1 < n; ++i) offer(i, i + 1, true);
  for (;;) {
    const std::uint32_t order = scratch.first_from(lowest == kNoOrder ? 0 : lowest);
    if (order == kNoOrder) break;
    lowest = order;
    Bucket<Index>& bucket = scratch.buckets[order];
    Pending<Index> c;
    const bool from_run =
        bucket.cursor < bucket.run.size() &&
        (bucket.late.empty() || bucket.run[bucket.cursor].position < bucket.late.front().position);
    if (from_run) {
      // The run's positions are known ahead: fetch the node a few pops early.
      if (bucket.cursor + kLookahead < bucket.run.size()) {
        __builtin_prefetch(&node[bucket.run[bucket.cursor + kLookahead].position]);
      }
      c = bucket.run[bucket.cursor++];
    } else {
      std::pop_heap(bucket.late.begin(), bucket.late.end(), later);
      c = bucket.late.back();
      bucket.late.pop_back();
    }
    if (bucket.empty()) scratch.unmark(order);
    const Index i = c.position;
    if (!merge_at(node, i, c.left, c.right, c.result, n)) continue;
    if (node[i].prev != kNone) offer(node[i].prev, i, false);
    if (node[i].next != n) offer(i, node[i].next, false);
  }
  scratch.release();
  for (Index i = 0; i != n; i = node[i].next) ids.push_back(token_of_symbol[node[i].symbol]);
}

}  // namespace

// ---- text to ids -------------------------------------------------------------------

namespace {

// Calls f with the code units of UTF-8 text, each maximal ill-formed subpart
// read as U+FFFD. ASCII is its own 1-byte units.
template <class F>
decltype(auto) with_code_units(std::string_view text, F&& f) {
  if (utf8::is_ascii(text)) return f(utf8::CodeUnits{text.data(), text.size(), 1});
  const utf8::WideText wide = utf8::to_wide(text);
  return f(utf8::CodeUnits{wide.units.data(), wide.length, wide.width()});
}

}  // namespace

template <class Unit>
void TalvikTokenizer::prepare_units(std::span<const Unit> text, std::string& out) const {
  scratch::Buffer normalized;
  char32_t max_char = 0;
  normalizer_.apply_units(text, normalized.text(), max_char);
  if (forward_.entry_count() == 0) {
    utf8::append_utf8(out, std::span<const char32_t>(normalized.text()));
    return;
  }
  scratch::Buffer coded;
  forward_.replace_longest(std::span<const char32_t>(normalized.text()), coded.text(), max_char);
  utf8::append_utf8(out, std::span<const char32_t>(coded.text()));
}

void TalvikTokenizer::prepare(const utf8::CodeUnits& text, std::string& out) const {
  switch (text.width) {
    case 1: return prepare_units(std::span(static_cast<const std::uint8_t*>(text.data), text.length), out);
    case 2: return prepare_units(std::span(static_cast<const std::uint16_t*>(text.data), text.length), out);
    default: return prepare_units(std::span(static_cast<const char32_t*>(text.data), text.length), out);
  }
}

std::string TalvikTokenizer::prepare(std::string_view text) const {
  std::string out;
  with_code_units(text, [&](const utf8::CodeUnits& units) { prepare(units, out); });
  return out;
}

std::vector<std::string> TalvikTokenizer::prepare_batch(std::span<const utf8::CodeUnits> texts) const {
  std::vector<std::string> prepared(texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) prepare(texts[k], prepared[k]);
  return prepared;
}

void MergeModel::merge_into(std::string_view bytes, std::vector<std::uint32_t>& ids) const {
  if (joins_.empty()) {
    merge_piece(bytes, ids);
    return;
  }
  std::size_t from = 0;
  for (std::size_t k = 1; k < bytes.size(); ++k) {
    if (!joins(bytes[k - 1], bytes[k])) {
      merge_piece(bytes.substr(from, k - from), ids);
      from = k;
    }
  }
  merge_piece(bytes.substr(from), ids);
}

void MergeModel::merge_piece(std::string_view bytes, std::vector<std::uint32_t>& ids) const {
  if (bytes.size() <= kTreeText) {
    merge_tree(bytes, pairs_, token_of_symbol_, ids);
  } else if (bytes.size() < std::numeric_limits<std::uint32_t>::max()) {
    merge_symbols<std::uint32_t>(bytes, pairs_, token_of_symbol_, ids);
  } else {
    merge_symbols<std::uint64_t>(bytes, pairs_, token_of_symbol_, ids);
  }
}

std::vector<std::uint32_t> TalvikTokenizer::encode_prepared(std::string_view bytes, bool add_special_tokens) const {
  std::vector<std::uint32_t> ids;
  ids.reserve(bytes.size() / 2 + 2);
  if (add_special_tokens) ids.push_back(kBosId);
  model_->merge_into(bytes, ids);
  if (add_special_tokens) ids.push_back(kEosId);
  return ids;
}

std::vector<std::uint32_t> TalvikTokenizer::encode(const utf8::CodeUnits& text, bool add_special_tokens) const {
  std::string bytes;
  prepare(text, bytes);
  return encode_prepared(bytes, add_special_tokens);
}

std::vector<std::uint32_t> TalvikTokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return encode_prepared(prepare(text), add_special_tokens);
}

namespace {

// The vocabulary texts of ids, as text; ids without one are left out.
std::vector<std::string> texts_of(const TalvikTokenizer& tokenizer, const std::vector<std::uint32_t>& ids) {
  std::vector<std::string> tokens;
  for (const std::uint32_t id : ids) {
    if (const std::string* token = tokenizer.id_to_token(id)) tokens.push_back(utf8::to_valid_lossy(*token));
  }
  return tokens;
}

}  // namespace

std::vector<std::string> TalvikTokenizer::tokenize(const utf8::CodeUnits& text) const {
  return texts_of(*this, encode(text, false));
}

std::vector<std::string> TalvikTokenizer::tokenize(std::string_view text) const {
  return texts_of(*this, encode(text, false));
}

std::vector<std::vector<std::uint32_t>> TalvikTokenizer::encode_batch(std::span<const utf8::CodeUnits> texts,
                                                                       bool add_special_tokens, bool padding) const {
  std::vector<std::vector<std::uint32_t>> batch;
  batch.reserve(texts.size());
  std::size_t longest = 0;
  for (const utf8::CodeUnits& text : texts) {
    batch.push_back(encode(text, add_special_tokens));
    longest = std::max(longest, batch.back().size());
  }
  if (padding) {
    for (auto& ids : batch) ids.resize(longest, kPadId);
  }
  return batch;
}

}  // namespace talvik
