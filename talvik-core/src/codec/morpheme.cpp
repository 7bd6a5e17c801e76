#include "talvik/codec/morpheme.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <numeric>
#include <deque>

#include "talvik/text/chars.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

void MorphemeMap::reserve(std::size_t n) {
  entries_.reserve(n);
  if (n * 2 > slots_.size()) grow_index(n * 2);
}

// The slot holding `key`, or the empty slot where it would go. The table is
// never more than half full, so the probe always ends.
std::size_t MorphemeMap::slot_of(std::string_view key) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = std::hash<std::string_view>{}(key) & mask;
  while (slots_[i] != 0 && entries_[slots_[i] - 1].first != key) i = (i + 1) & mask;
  return i;
}

void MorphemeMap::grow_index(std::size_t capacity) {
  std::size_t size = 16;
  while (size < capacity) size *= 2;
  slots_.assign(size, 0);
  for (std::size_t pos = 0; pos < entries_.size(); ++pos) {
    slots_[slot_of(entries_[pos].first)] = static_cast<std::uint32_t>(pos + 1);
  }
}

void MorphemeMap::insert(std::string key, std::string value) {
  if ((entries_.size() + 1) * 2 > slots_.size()) grow_index((entries_.size() + 1) * 4);
  const std::size_t slot = slot_of(key);
  if (slots_[slot] != 0) {
    entries_[slots_[slot] - 1].second = std::move(value);
    return;
  }
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("morpheme map too large");
  entries_.emplace_back(std::move(key), std::move(value));
  slots_[slot] = static_cast<std::uint32_t>(entries_.size());
}

const std::string* MorphemeMap::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t pos = slots_[slot_of(key)];
  return pos == 0 ? nullptr : &entries_[pos - 1].second;
}

MapStats map_stats(const MorphemeMap& map) {
  MapStats s;
  s.total_morphemes = map.size();
  for (const auto& [key, value] : map) {
    for (std::size_t i = 0; i < value.size();) {
      // An ill-formed sequence decodes to U+FFFD, which is no PUA code.
      const utf8::Decoded d = utf8::decode(value, i);
      i += d.len;
      switch (pua_class(d.cp)) {
        case PuaClass::Basic: ++s.basic_pua_codes; break;
        case PuaClass::Supplementary: ++s.supplementary_pua_codes; break;
        case PuaClass::None: break;
      }
    }
  }
  return s;
}

namespace {

// A node with more children than this always gets a dense table; below it, a
// dense table is used only while it wastes at most three slots per child.
// Arabic keys make most nodes dense anyway: the children of a lead byte are
// continuation bytes packed into a range of at most 64, and the children
// after a whole letter are the few lead bytes D8..DB.
constexpr std::size_t kMaxSparseChildren = 8;
constexpr std::size_t kDenseSlotsPerChild = 4;

// Values and runs of text up to this many bytes are copied as one fixed-size
// chunk (see Output).
constexpr std::size_t kChunk = 16;

constexpr std::uint64_t kDense = std::uint64_t{1} << 49;
constexpr std::uint64_t kChain = std::uint64_t{1} << 50;

constexpr std::size_t label_words(std::size_t count) { return (count + 7) / 8; }

}  // namespace

MorphemeTrie::MorphemeTrie() : nodes_(1, 0) {}

// Built from the keys in byte order rather than by inserting one key at a
// time, so that every node's children are known when its record is laid out
// and nothing is allocated per node. Offsets are 32-bit, which bounds the
// trie at 4 Gi words (32 GiB).
MorphemeTrie MorphemeTrie::build(const std::vector<Pair>& pairs) { return build(pairs, false); }

MorphemeTrie MorphemeTrie::build(const std::vector<Pair>& pairs, bool count_distinct_keys) {
  MorphemeTrie t;
  t.entry_count_ = pairs.size();
  if (pairs.empty()) return t;

  // The later of two pairs with one key wins, as with insertions in order: a
  // stable sort keeps equal keys in insertion order, and the last one stays.
  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pairs[a].first < pairs[b].first; });
  std::vector<Pair> unique;
  unique.reserve(pairs.size());
  for (const std::size_t i : order) {
    if (!unique.empty() && unique.back().first == pairs[i].first) {
      unique.back() = pairs[i];
    } else {
      unique.push_back(pairs[i]);
    }
  }
  if (count_distinct_keys) t.entry_count_ = unique.size();
  std::size_t pool_size = 0;
  for (const auto& [key, value] : unique) {
    pool_size += value.size();
    if (!t.repair_output_ && !(utf8::is_valid(key) && utf8::is_valid(value))) t.repair_output_ = true;
  }
  t.pool_.reserve(pool_size + kChunk);
  t.values_.reserve(unique.size());
  const bool by_code_point = std::all_of(unique.begin(), unique.end(), [](const Pair& pair) {
    return !pair.first.empty() && utf8::decode(pair.first, 0).valid && utf8::decode(pair.first, 0).len == pair.first.size();
  });
  if (by_code_point) t.pages_.assign((0x10FFFF >> 8) + 1, 0);

  // Depth first, children in byte order: each pending node owns the run of
  // sorted keys that share its prefix of `depth` bytes, and knows which link of
  // its parent must name it. A node's first child is laid out right after it,
  // so a walk down a common path reads neighbouring memory (this measured some
  // 5-8% faster on Arabic text than breadth-first order).
  constexpr std::size_t kFromRoot = ~std::size_t{0};
  struct Pending {
    std::size_t begin, end, depth;
    std::size_t parent_link;  // index into nodes_, or kFromRoot
    unsigned char label;
    std::uint64_t taken;      // the value a walk takes at the parent (record word 0)
  };
  std::vector<Pending> stack{{0, unique.size(), 0, 0, 0, 0}};
  std::vector<Pending> children;
  while (!stack.empty()) {
    auto [begin, end, depth, parent_link, label, taken] = stack.back();
    stack.pop_back();
    children.clear();
    const bool root = depth == 0;
    const std::size_t record = root ? 0 : t.nodes_.size();
    // Below the label, the bytes that every key of the run shares and at which
    // none ends form this node's chain: one string, not a node per byte.
    bool chain = false;
    const std::size_t chain_start = depth;
    if (!root) {
      const std::string_view first = unique[begin].first;
      const std::string_view last = unique[end - 1].first;
      std::size_t d = depth;
      while (first.size() > d && last.size() > d && first[d] == last[d]) ++d;
      if (d > depth) {
        chain = true;
        const std::uint64_t length = d - depth;
        t.chains_.append(reinterpret_cast<const char*>(&length), sizeof length);
        t.chains_.append(first.substr(depth, d - depth));
        depth = d;
      }
    }

    // Sorting puts the key that ends here (at most one) first in the run.
    // The empty key's value is never taken, so the root keeps none.
    if (unique[begin].first.size() == depth) {
      if (!root) {
        const std::string_view v = unique[begin].second;
        t.values_.push_back({t.pool_.size(), v.size()});
        t.pool_.append(v);
        taken = t.values_.size() | std::uint64_t{depth} << 32;
        if (by_code_point) t.index_code_point(unique[begin].first, static_cast<std::uint32_t>(t.values_.size()));
      }
      ++begin;
    }
    const auto label_at = [&](std::size_t i) { return static_cast<unsigned char>(unique[i].first[depth]); };
    std::size_t count = 0;
    unsigned lo = 0;
    std::size_t width = 0;
    if (begin < end) {
      for (std::size_t i = begin; i < end; ++i) count += i == begin || label_at(i) != label_at(i - 1);
      lo = label_at(begin);
      width = label_at(end - 1) - lo + 1;
    }
    const bool dense = count > kMaxSparseChildren || width <= kDenseSlotsPerChild * count;
    const std::size_t links = dense ? width : count;
    const std::size_t head = record + 1 + (chain ? 1 : 0);
    const std::size_t first_link = head + (dense ? 0 : label_words(count));
    if (!root) {
      const std::size_t chain_offset = t.chains_.size() - (depth - chain_start) - sizeof(std::uint64_t);
      t.nodes_.resize(first_link + links, 0);
      const Link link = record | std::uint64_t{lo} << 32 | std::uint64_t{links} << 40 | (dense ? kDense : 0) |
                        (chain ? kChain : 0);
      (parent_link == kFromRoot ? t.root_links_[label] : t.nodes_[parent_link]) = link;
      if (chain) t.nodes_[record + 1] = chain_offset;
    }
    t.nodes_[record] = taken;
    auto* labels = reinterpret_cast<unsigned char*>(t.nodes_.data() + head);

    std::size_t g = 0;
    for (std::size_t i = begin; i < end; ++g) {
      const unsigned char c = label_at(i);
      std::size_t j = i + 1;
      while (j < end && label_at(j) == c) ++j;
      std::size_t slot = kFromRoot;
      if (!root) {
        slot = first_link + (dense ? c - lo : g);
        if (!dense) labels[g] = c;
      }
      children.push_back({i, j, depth + 1, slot, c, taken});
      i = j;
    }
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  t.pool_.append(kChunk, '\0');  // a chunk can be read from any value
  return t;
}


// Building from (code, morpheme) in map order lets the later morpheme win a
// shared code, exactly as inserting into a code -> morpheme map first would;
// only the entry count differs, being that map's size (the distinct codes,
// which the build counts).
namespace {

// (morpheme, code) or, reversed, (code, morpheme), in map order.
std::vector<MorphemeTrie::Pair> map_pairs(const MorphemeMap& map, bool reversed) {
  std::vector<MorphemeTrie::Pair> pairs;
  pairs.reserve(map.size());
  for (const auto& [morpheme, code] : map) {
    if (reversed) {
      pairs.emplace_back(code, morpheme);
    } else {
      pairs.emplace_back(morpheme, code);
    }
  }
  return pairs;
}

}  // namespace

MorphemeTrie MorphemeTrie::forward(const MorphemeMap& map) { return build(map_pairs(map, false)); }
MorphemeTrie MorphemeTrie::reverse(const MorphemeMap& map) { return build(map_pairs(map, true), true); }

struct LazyMorphemeTrie::Shared {
  std::shared_ptr<const MorphemeMap> map;  // null once the trie is there from the start
  Side side = Side::Forward;
  std::mutex building;
  std::atomic<bool> built{false};
  MorphemeTrie trie;
};

LazyMorphemeTrie::LazyMorphemeTrie(std::shared_ptr<const MorphemeMap> map, Side side)
    : shared_(std::make_shared<Shared>()) {
  shared_->map = std::move(map);
  shared_->side = side;
}

LazyMorphemeTrie::LazyMorphemeTrie(MorphemeTrie ready) : shared_(std::make_shared<Shared>()) {
  shared_->trie = std::move(ready);
  shared_->built.store(true, std::memory_order_relaxed);
}

// A failed build (out of memory) leaves `built` unset, so a later call tries again.
const MorphemeTrie& LazyMorphemeTrie::get() const {
  Shared& s = *shared_;
  if (!s.built.load(std::memory_order_acquire)) {
    const std::lock_guard lock(s.building);
    if (!s.built.load(std::memory_order_relaxed)) {
      s.trie = s.side == Side::Forward ? MorphemeTrie::forward(*s.map) : MorphemeTrie::reverse(*s.map);
      s.built.store(true, std::memory_order_release);
    }
  }
  return s.trie;
}

void MorphemeTrie::index_code_point(std::string_view key, std::uint32_t value) {
  const char32_t cp = utf8::decode(key, 0).cp;
  std::uint32_t& page = pages_[cp >> 8];
  if (page == 0) {
    page_slots_.resize(page_slots_.size() + 256, 0);
    page = static_cast<std::uint32_t>(page_slots_.size() / 256);
  }
  page_slots_[(page - 1) * 256 + (cp & 0xFF)] = value;
}

inline std::uint32_t MorphemeTrie::code_point_value(char32_t cp) const noexcept {
  const std::uint32_t page = pages_[cp >> 8];
  return page == 0 ? 0 : page_slots_[(page - 1) * 256 + (cp & 0xFF)];
}

inline MorphemeTrie::Link MorphemeTrie::child(Link node, unsigned char byte) const noexcept {
  // Past word [0] and, on a node with a chain, the word naming it.
  const std::uint64_t* record = nodes_.data() + static_cast<std::uint32_t>(node) + ((node & kChain) != 0 ? 1 : 0);
  const auto lo = static_cast<unsigned>(node >> 32) & 0xFF;
  const auto width = static_cast<unsigned>(node >> 40) & 0x1FF;
  if ((node & kDense) != 0) {
    const unsigned i = static_cast<unsigned>(byte) - lo;  // wraps for bytes below lo
    return i < width ? record[1 + i] : 0;
  }
  const auto* labels = reinterpret_cast<const unsigned char*>(record + 1);
  for (unsigned i = 0; i < width; ++i) {
    if (labels[i] == byte) return record[1 + label_words(width) + i];
  }
  return 0;
}

// Output bytes written through an index into a string sized ahead, which
// always keeps room for one more chunk past what is written: a short copy (a
// code, a space) then moves a whole chunk, a fixed-size copy that compiles to
// a load and a store instead of a call. It starts at the input's size and
// doubles when values outgrow it.
class MorphemeTrie::Output {
 public:
  explicit Output(std::size_t capacity) { buffer_.resize(capacity + kChunk); }

  void append(const char* data, std::size_t n) {
    reserve(n + kChunk);
    std::memcpy(buffer_.data() + used_, data, n);
    used_ += n;
  }
  // n <= kChunk, and kChunk bytes are readable at data.
  void append_short(const char* data, std::size_t n) {
    std::memcpy(buffer_.data() + used_, data, kChunk);
    used_ += n;
    reserve(kChunk);
  }
  void push(char c) {
    buffer_[used_++] = c;
    reserve(kChunk);
  }
  [[nodiscard]] std::string take() && {
    buffer_.resize(used_);
    return std::move(buffer_);
  }

 private:
  void reserve(std::size_t room) {
    if (buffer_.size() - used_ < room) buffer_.resize(std::max(buffer_.size() * 2, used_ + room));
  }

  std::string buffer_;
  std::size_t used_ = 0;
};

// Whether the chain of `node` starts `rest`; if so, adds its length to depth.
bool MorphemeTrie::chain_matches(Link node, std::string_view rest, std::size_t& depth) const noexcept {
  const std::uint64_t offset = nodes_[static_cast<std::uint32_t>(node) + 1];
  std::uint64_t length;
  std::memcpy(&length, chains_.data() + offset, sizeof length);
  if (length > rest.size() || std::memcmp(chains_.data() + offset + sizeof length, rest.data(), length) != 0) {
    return false;
  }
  depth += length;
  return true;
}

// No key starts with the byte at p: copies it with every following byte of the
// same kind at once (spaces, Latin text, continuation bytes); returns where the
// run ends.
std::size_t MorphemeTrie::copy_keyless_run(std::string_view text, std::size_t p, Output& out) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t q = p + 1;
  while (q < n && root_links_[s[q]] == 0) ++q;
  if (q - p <= kChunk && n - p >= kChunk) {
    out.append_short(text.data() + p, q - p);
  } else {
    out.append(text.data() + p, q - p);
  }
  return q;
}

// Why well-formed text and strings need no repair pass: a well-formed key starts
// with a byte that begins a character (never a continuation byte 80..BF) and
// ends where a character ends. So a key can only match at a character boundary
// of well-formed text and then covers whole characters; where nothing matches,
// the bytes copied one at a time up to the next boundary are continuation
// bytes, at which no key can start. The output is whole characters of the text
// and whole well-formed values, hence well-formed. (Ill-formed text, which only
// a C++ caller can pass, keeps its faults unless the trie forces a repair.)
std::string MorphemeTrie::replace_longest(std::string_view text) const {
  if (entry_count_ == 0) return std::string(text);
  if (!pages_.empty()) return replace_code_points(text);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  Output out(n);
  std::size_t p = 0;
  while (p < n) {
    Link next = root_links_[s[p]];
    if (next == 0) {
      p = copy_keyless_run(text, p, out);
      continue;
    }
    // `node` is the last node the walk reached whole (0 names the root's
    // record, which takes nothing); a chain that does not match ends the walk
    // before its node.
    const std::size_t rest = n - p;
    Link node = 0;
    std::size_t depth = 1;
    for (;;) {
      if ((next & kChain) != 0 && !chain_matches(next, text.substr(p + depth), depth)) break;
      node = next;
      if (depth == rest) break;
      next = child(node, s[p + depth]);
      if (next == 0) break;
      ++depth;
    }
    const std::uint64_t taken = nodes_[static_cast<std::uint32_t>(node)];
    if (taken != 0) {
      const ValueRef& v = values_[static_cast<std::uint32_t>(taken) - 1];
      if (v.length <= kChunk) {
        out.append_short(pool_.data() + v.offset, v.length);  // the pool is padded
      } else {
        out.append(pool_.data() + v.offset, v.length);
      }
      p += taken >> 32;
    } else {
      out.push(text[p]);
      ++p;
    }
  }
  std::string result = std::move(out).take();
  if (repair_output_) return utf8::to_valid_lossy(std::move(result));
  return result;
}

// replace_longest for a trie whose keys are all single code points. No key is
// a prefix of another, so the longest match at a position is the character
// there if it is a key, else nothing; where the byte walk would copy a
// character's lead byte and then its continuation bytes (at which no
// well-formed key starts), this copies the character at once. Bytes that
// start no character copy one at a time, as in the walk.
std::string MorphemeTrie::replace_code_points(std::string_view text) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  Output out(n);
  std::size_t p = 0;
  while (p < n) {
    if (root_links_[s[p]] == 0) {
      p = copy_keyless_run(text, p, out);
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, p);
    const std::uint32_t value = d.valid ? code_point_value(d.cp) : 0;
    if (value != 0) {
      const ValueRef& v = values_[value - 1];
      if (v.length <= kChunk) {
        out.append_short(pool_.data() + v.offset, v.length);  // the pool is padded
      } else {
        out.append(pool_.data() + v.offset, v.length);
      }
      p += d.len;
    } else {
      const std::size_t len = d.valid ? d.len : 1;
      if (n - p >= kChunk) {
        out.append_short(text.data() + p, len);
      } else {
        out.append(text.data() + p, len);
      }
      p += len;
    }
  }
  std::string result = std::move(out).take();
  if (repair_output_) return utf8::to_valid_lossy(std::move(result));
  return result;
}

// ---- the code-point trie ---------------------------------------------------------

namespace {

// Where a base puts a state's children: the first base at which every child's
// cell is free, tried at the free cells in order (a list links them, so the
// search never walks over taken ones). A search that runs long gives up and
// takes fresh cells at the end, which bounds the build time on any map at the
// cost of a few unused cells.
class CellAllocator {
 public:
  explicit CellAllocator(std::vector<bool>& used) : used_(used) {}

  std::size_t place(std::span<const std::uint32_t> codes) {
    constexpr std::size_t kMaxTries = 256;
    std::size_t tries = 0;
    for (std::uint32_t cell = head_; cell != kEnd && tries < kMaxTries; cell = next_[cell], ++tries) {
      // Base 0 is kept for states without children (see CodePointTrie::kLeaf).
      if (cell <= codes[0]) continue;
      const std::size_t base = cell - codes[0];
      if (fits(base, codes)) return take(base, codes);
    }
    return take(std::max(used_.size(), std::size_t{codes[0]} + 1) - codes[0], codes);
  }

 private:
  static constexpr std::uint32_t kEnd = 0xFFFFFFFFU;

  [[nodiscard]] bool fits(std::size_t base, std::span<const std::uint32_t> codes) const {
    for (const std::uint32_t k : codes) {
      if (base + k < used_.size() && used_[base + k]) return false;
    }
    return true;
  }
  // New cells are free and join the end of the list.
  void extend(std::size_t size) {
    if (size >= kEnd) throw std::length_error("code point trie too large");
    for (auto cell = static_cast<std::uint32_t>(used_.size()); cell < size; ++cell) {
      used_.push_back(false);
      next_.resize(size, kEnd);
      prev_.resize(size, kEnd);
      prev_[cell] = tail_;
      (tail_ == kEnd ? head_ : next_[tail_]) = cell;
      tail_ = cell;
    }
  }
  void unlink(std::uint32_t cell) {
    (prev_[cell] == kEnd ? head_ : next_[prev_[cell]]) = next_[cell];
    (next_[cell] == kEnd ? tail_ : prev_[next_[cell]]) = prev_[cell];
  }
  std::size_t take(std::size_t base, std::span<const std::uint32_t> codes) {
    extend(base + codes.back() + 1);
    for (const std::uint32_t k : codes) {
      used_[base + k] = true;
      unlink(static_cast<std::uint32_t>(base + k));
    }
    return base;
  }

  std::vector<bool>& used_;
  std::vector<std::uint32_t> next_;  // the free list, in cell order
  std::vector<std::uint32_t> prev_;
  std::uint32_t head_ = kEnd;
  std::uint32_t tail_ = kEnd;
};

}  // namespace

CodePointTrie::CodePointTrie() : cells_(1), low_codes_(kLowCodes, 0), pages_((0x10FFFF >> 8) + 1, 0) {}

void CodePointTrie::set_code(char32_t c, std::uint32_t code) {
  if (c < kLowCodes) {
    low_codes_[c] = code;
    return;
  }
  std::uint32_t& page = pages_[c >> 8];
  if (page == 0) {
    page_codes_.resize(page_codes_.size() + 256, 0);
    page = static_cast<std::uint32_t>(page_codes_.size() / 256);
  }
  page_codes_[(page - 1) * 256 + (c & 0xFF)] = code;
}

CodePointTrie CodePointTrie::forward(const MorphemeMap& map) { return build(map_pairs(map, false)); }
CodePointTrie CodePointTrie::reverse(const MorphemeMap& map) { return build(map_pairs(map, true), true); }

CodePointTrie CodePointTrie::build(const std::vector<Pair>& pairs) { return build(pairs, false); }

namespace {

// The number of distinct keys among pairs.
std::size_t distinct_keys(const std::vector<MorphemeTrie::Pair>& pairs) {
  std::vector<std::string_view> keys;
  keys.reserve(pairs.size());
  for (const auto& pair : pairs) keys.push_back(pair.first);
  std::sort(keys.begin(), keys.end());
  return static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

}  // namespace

// Built breadth first from the keys in code point order, the way
// MorphemeTrie::build walks them: each pending state owns the run of sorted
// keys that share its prefix. Offsets are 32-bit.
CodePointTrie CodePointTrie::build(const std::vector<Pair>& pairs, bool count_distinct_keys) {
  CodePointTrie t;
  t.entry_count_ = pairs.size();
  if (pairs.empty()) return t;
  // Positions of pairs are held in 32 bits, and a value's index leaves kInline clear.
  if (pairs.size() >= kInline) throw std::length_error("code point trie too large");

  // Keys are walked as UTF-8, where byte order is code point order; an
  // ill-formed key (only a C++ caller makes one) is taken with each ill-formed
  // subpart as U+FFFD, so all keys are first made well-formed if one is not.
  const bool well_formed =
      std::all_of(pairs.begin(), pairs.end(), [](const Pair& pair) { return utf8::is_valid(pair.first); });
  std::vector<std::string> repaired;
  if (!well_formed) {
    repaired.reserve(pairs.size());
    for (const auto& pair : pairs) repaired.push_back(utf8::to_valid_lossy(std::string(pair.first)));
  }
  const auto key_of = [&](std::size_t i) -> std::string_view {
    return well_formed ? pairs[i].first : std::string_view(repaired[i]);
  };
  // A stable sort keeps equal keys in insertion order; the last of them wins.
  // `unique` keeps one index into pairs per distinct key, sorted.
  std::vector<std::uint32_t> unique(pairs.size());
  std::iota(unique.begin(), unique.end(), std::uint32_t{0});
  std::stable_sort(unique.begin(), unique.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key_of(a) < key_of(b); });
  std::size_t kept = 0;
  for (const std::uint32_t i : unique) {
    if (kept > 0 && key_of(unique[kept - 1]) == key_of(i)) {
      unique[kept - 1] = i;
    } else {
      unique[kept++] = i;
    }
  }
  unique.resize(kept);
  // Repaired keys may make distinct keys equal, so those are counted apart.
  if (count_distinct_keys) t.entry_count_ = well_formed ? unique.size() : distinct_keys(pairs);
  const auto key = [&](std::size_t k) { return key_of(unique[k]); };

  // Codes for every character of the keys, in code point order, so that the
  // children of a state take nearby cells.
  // The table of seen characters reaches only up to the highest one, so that
  // a map of a few Arabic keys does not pay for a pass over 1.1M code points.
  // Chains and values are stored as code points, reserved once: a key's first
  // character is a label, never part of a chain, and a value of one code point
  // is held in its cell.
  char32_t highest = 0;
  std::size_t chain_points = 0;
  std::size_t value_points = 0;
  std::size_t long_values = 0;
  for (const std::uint32_t i : unique) {
    const std::string_view k = key_of(i);
    if (k.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("code point trie too large");
    std::size_t points = 0;
    for (std::size_t at = 0; at < k.size(); ++points) {
      const utf8::Decoded d = utf8::decode(k, at);
      highest = std::max(highest, d.cp);
      at += d.len;
    }
    chain_points += points > 0 ? points - 1 : 0;
    if (const std::size_t v = utf8::count_code_points(pairs[i].second); v != 1) {
      value_points += v;
      ++long_values;
    }
  }
  std::uint32_t alphabet = 0;  // distinct characters, coded 1..alphabet
  {
    std::vector<bool> seen(static_cast<std::size_t>(highest) + 1, false);
    for (const std::uint32_t i : unique) {
      const std::string_view k = key_of(i);
      for (std::size_t at = 0; at < k.size();) {
        const utf8::Decoded d = utf8::decode(k, at);
        seen[d.cp] = true;
        at += d.len;
      }
    }
    for (char32_t c = 0; c <= highest; ++c) {
      if (seen[c]) t.set_code(c, ++alphabet);
    }
  }
  t.chains_.reserve(chain_points);
  t.pool_.reserve(value_points);
  t.values_.reserve(long_values);
  const auto grow = [&t](std::size_t cells) {
    if (t.cells_.size() < cells) t.cells_.resize(cells);
  };

  // The queue holds only the states not yet laid out, so it is as large as
  // the widest level of the trie, not the whole trie.
  struct Pending {
    std::uint32_t begin, end;  // the run of sorted keys below this state, which share its prefix
    std::uint32_t offset;      // bytes of that prefix (label included)
    std::uint32_t cell;
  };
  std::size_t highest_base = 0;
  {
    std::vector<bool> used(1, true);  // cell 0 is the root
    CellAllocator cells(used);
    std::deque<Pending> queue{{0, static_cast<std::uint32_t>(unique.size()), 0, 0}};
    std::vector<std::uint32_t> codes;
    while (!queue.empty()) {
      auto [begin, end, offset, cell] = queue.front();
      queue.pop_front();
      grow(used.size());
      const bool root = cell == 0;
      if (!root) {
        // Compress the chain of one-child, valueless nodes below the label: the
        // characters every key of the run shares and at which none ends.
        const std::string_view first = key(begin);
        const std::string_view last = key(end - 1);
        const auto chain = static_cast<std::uint32_t>(t.chains_.size());
        while (first.size() > offset && last.size() > offset) {
          const utf8::Decoded d = utf8::decode(first, offset);
          if (last.substr(offset, d.len) != first.substr(offset, d.len)) break;
          t.chains_.push_back(d.cp);
          offset += d.len;
        }
        if (t.chains_.size() > std::numeric_limits<std::uint32_t>::max()) {
          throw std::length_error("code point trie too large");
        }
        t.cells_[cell].chain = chain;
        t.cells_[cell].chain_length = static_cast<std::uint32_t>(t.chains_.size() - chain);
      }
      // Sorting puts the key that ends here (at most one) first. The empty
      // key's value is never taken, so the root takes none.
      if (key(begin).size() == offset) {
        if (!root) {
          const std::string_view v = pairs[unique[begin]].second;
          const std::size_t at = t.pool_.size();
          utf8::append_code_points(t.pool_, v, t.values_max_);
          std::uint32_t value = 0;
          if (t.pool_.size() - at == 1) {
            value = kInline | t.pool_[at];
            t.pool_.resize(at);
          } else {
            if (t.pool_.size() > std::numeric_limits<std::uint32_t>::max()) {
              throw std::length_error("code point trie too large");
            }
            t.values_.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(t.pool_.size() - at),
                                 utf8::or_of(std::u32string_view(t.pool_).substr(at))});
            value = static_cast<std::uint32_t>(t.values_.size());
          }
          t.cells_[cell].taken = {value, static_cast<std::uint32_t>(utf8::count_code_points(key(begin)))};
        }
        ++begin;
      }
      if (begin == end) continue;
      codes.clear();
      const std::size_t first_child = queue.size();
      for (std::uint32_t i = begin; i < end;) {
        const utf8::Decoded d = utf8::decode(key(i), offset);
        const std::string_view label = key(i).substr(offset, d.len);
        std::uint32_t j = i + 1;
        while (j < end && key(j).substr(offset, d.len) == label) ++j;
        codes.push_back(t.code_of(d.cp));
        queue.push_back({i, j, static_cast<std::uint32_t>(offset + d.len), 0});
        i = j;
      }
      const std::size_t base = cells.place(codes);
      if (base + codes.back() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("code point trie too large");
      }
      highest_base = std::max(highest_base, base);
      grow(used.size());
      t.cells_[cell].base = static_cast<std::uint32_t>(base);
      for (std::size_t g = 0; g < codes.size(); ++g) {
        const auto child_cell = static_cast<std::uint32_t>(base + codes[g]);
        t.cells_[child_cell].check = cell + 1;
        t.cells_[child_cell].taken = t.cells_[cell].taken;
        queue[first_child + g].cell = child_cell;
      }
    }
  }
  // Room for the largest code past the highest base, so that child() needs no bound.
  grow(highest_base + alphabet + 1);
  // Mark the characters that some key starts with.
  for (auto* codes_of : {&t.low_codes_, &t.page_codes_}) {
    for (std::uint32_t& code : *codes_of) {
      if (code != 0 && t.child(0, code) != 0) code |= kStartsKey;
    }
  }
  t.cells_.shrink_to_fit();
  t.page_codes_.shrink_to_fit();
  t.pool_.shrink_to_fit();
  t.chains_.shrink_to_fit();
  return t;
}

template <class Unit>
bool CodePointTrie::chain_matches(const Cell& s, const Unit* text, std::size_t rest) const noexcept {
  if (s.chain_length > rest) return false;
  const char32_t* chain = chains_.data() + s.chain;
  for (std::uint32_t k = 0; k < s.chain_length; ++k) {
    if (static_cast<char32_t>(text[k]) != chain[k]) return false;
  }
  return true;
}

template <class Unit, class Out>
void CodePointTrie::replace_longest(std::span<const Unit> text, Out& out, char32_t& max_char) const {
  using Char = typename Out::value_type;
  const Unit* s = text.data();
  const std::size_t n = text.size();
  const std::size_t start = out.size();
  utf8::grow_uninitialized(out, start + n + 16);
  Char* w = out.data() + start;
  Char* limit = out.data() + out.size();
  // Room for k more code points at w.
  const auto room = [&](std::size_t k) {
    if (static_cast<std::size_t>(limit - w) < k) {
      const auto used = static_cast<std::size_t>(w - out.data());
      utf8::grow_uninitialized(out, std::max(out.size() * 2, used + k + 16));
      w = out.data() + used;
      limit = out.data() + out.size();
    }
  };
  std::uint32_t bits = 0;
  bool surrogate = false;
  const bool empty = entry_count_ == 0;
  std::size_t p = 0;
  while (p < n) {
    const std::uint32_t first = empty ? 0 : code_of(s[p]);
    if ((first & kStartsKey) == 0) {
      // Copy this character with every following one that starts no key.
      std::size_t q = p + 1;
      if (empty) {
        q = n;
      } else {
        while (q < n && (code_of(s[q]) & kStartsKey) == 0) ++q;
      }
      room(q - p);
      for (std::size_t k = p; k < q; ++k) {
        const char32_t c = s[k];
        *w++ = static_cast<Char>(c);
        bits |= c;
        surrogate |= utf8::is_surrogate(c);
      }
      p = q;
      continue;
    }
    std::uint32_t state = child(0, first & ~kStartsKey);
    std::size_t depth = 1;
    if (!chain_matches(cells_[state], s + p + 1, n - p - 1)) {
      state = 0;
    } else {
      depth += cells_[state].chain_length;
      while (p + depth < n && cells_[state].base != kLeaf) {
        const std::uint32_t code = code_of(s[p + depth]) & ~kStartsKey;
        if (code == 0) break;
        const std::uint32_t next = child(state, code);
        if (next == 0) break;
        const Cell& cell = cells_[next];
        if (cell.chain_length != 0 && !chain_matches(cell, s + p + depth + 1, n - p - depth - 1)) break;
        state = next;
        depth += 1 + cell.chain_length;
      }
    }
    const Taken stop = cells_[state].taken;
    if ((stop.value & kInline) != 0) {
      room(1);
      const char32_t c = stop.value & ~kInline;
      *w++ = static_cast<Char>(c);
      bits |= c;
      p += stop.depth;
    } else if (stop.value != 0) {
      const Value& v = values_[stop.value - 1];
      room(v.length);
      const char32_t* from = pool_.data() + v.offset;
      if (v.length <= 4 || sizeof(Char) != sizeof(char32_t)) {
        for (std::size_t k = 0; k < v.length; ++k) w[k] = static_cast<Char>(from[k]);
      } else {
        std::memcpy(w, from, v.length * sizeof(char32_t));
      }
      w += v.length;
      bits |= v.bits;
      p += stop.depth;
    } else {
      const char32_t c = s[p];
      room(1);
      *w++ = static_cast<Char>(c);
      bits |= c;
      ++p;
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  utf8::raise_max_char(max_char, bits, surrogate);
}

template void CodePointTrie::replace_longest(std::span<const std::uint8_t>, std::u32string&, char32_t&) const;
template void CodePointTrie::replace_longest(std::span<const std::uint16_t>, std::u32string&, char32_t&) const;
template void CodePointTrie::replace_longest(std::span<const char32_t>, std::u32string&, char32_t&) const;
template void CodePointTrie::replace_longest(std::span<const char16_t>, std::u16string&, char32_t&) const;
template void CodePointTrie::replace_longest(std::span<const char32_t>, std::u16string&, char32_t&) const;

}  // namespace talvik
