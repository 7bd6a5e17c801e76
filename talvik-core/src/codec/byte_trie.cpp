#include "talvik/codec/byte_trie.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>

#include "codec/map_pairs.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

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

}  // namespace talvik
