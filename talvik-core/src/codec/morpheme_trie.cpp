#include "talvik/codec/morpheme_trie.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>
#include <span>
#include <stdexcept>

#include "codec/map_pairs.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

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
      // Base 0 is kept for states without children (see MorphemeTrie::kLeaf).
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

MorphemeTrie::MorphemeTrie() : cells_(1), low_codes_(kLowCodes, 0), pages_((0x10FFFF >> 8) + 1, 0) {}

void MorphemeTrie::set_code(char32_t c, std::uint32_t code) {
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

MorphemeTrie MorphemeTrie::forward(const MorphemeMap& map) { return build(map_pairs(map, false)); }
MorphemeTrie MorphemeTrie::reverse(const MorphemeMap& map) { return build(map_pairs(map, true), true); }

MorphemeTrie MorphemeTrie::build(const std::vector<Pair>& pairs) { return build(pairs, false); }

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

// Built breadth first from the keys sorted in code point order: each pending
// state owns the run of sorted keys that share its prefix, and all of a
// state's children are known when its base is placed. Offsets are 32-bit.
MorphemeTrie MorphemeTrie::build(const std::vector<Pair>& pairs, bool count_distinct_keys) {
  MorphemeTrie t;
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
bool MorphemeTrie::chain_matches(const Cell& s, const Unit* text, std::size_t rest) const noexcept {
  if (s.chain_length > rest) return false;
  const char32_t* chain = chains_.data() + s.chain;
  for (std::uint32_t k = 0; k < s.chain_length; ++k) {
    if (static_cast<char32_t>(text[k]) != chain[k]) return false;
  }
  return true;
}

template <class Unit, class Out>
void MorphemeTrie::replace_longest(std::span<const Unit> text, Out& out, char32_t& max_char) const {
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

std::string MorphemeTrie::replace_longest(std::string_view text) const {
  if (entry_count_ == 0) return std::string(text);
  return utf8::through_code_points(text, [this](std::span<const char32_t> points, std::u32string& out,
                                                char32_t& max_char) { replace_longest(points, out, max_char); });
}

template void MorphemeTrie::replace_longest(std::span<const std::uint8_t>, std::u32string&, char32_t&) const;
template void MorphemeTrie::replace_longest(std::span<const std::uint16_t>, std::u32string&, char32_t&) const;
template void MorphemeTrie::replace_longest(std::span<const char32_t>, std::u32string&, char32_t&) const;
template void MorphemeTrie::replace_longest(std::span<const char16_t>, std::u16string&, char32_t&) const;
template void MorphemeTrie::replace_longest(std::span<const char32_t>, std::u16string&, char32_t&) const;

}  // namespace talvik
