#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The morpheme map (morpheme -> code) and the byte trie that replaces keys by
// values with a leftmost-longest scan.
namespace talvik {

// Keys are unique and keep the order of first insertion; inserting an existing
// key replaces its value in place. Nothing about keys or values is checked.
class MorphemeMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  MorphemeMap() = default;

  void reserve(std::size_t n);
  void insert(std::string key, std::string value);

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  [[nodiscard]] auto begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] auto end() const noexcept { return entries_.end(); }
  // The value of `key`, or nullptr.
  [[nodiscard]] const std::string* find(std::string_view key) const;

  friend bool operator==(const MorphemeMap& a, const MorphemeMap& b) { return a.entries_ == b.entries_; }

 private:
  // Open addressing over positions in entries_ (position + 1; 0 is an empty
  // slot), so keys are stored once and lookups compare against entries_.
  [[nodiscard]] std::size_t slot_of(std::string_view key) const noexcept;
  void grow_index(std::size_t capacity);

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
};

struct MapStats {
  std::size_t total_morphemes = 0;
  std::size_t basic_pua_codes = 0;          // code points U+E000..U+F8FF over all values
  std::size_t supplementary_pua_codes = 0;  // code points U+F0000..U+FFFFD over all values
};

[[nodiscard]] MapStats map_stats(const MorphemeMap& map);

// A flattened byte trie: nodes in one array, a dense table at the root,
// compact child lists below, values in one string pool. Immutable once built.
class MorphemeTrie {
 public:
  using Pair = std::pair<std::string_view, std::string_view>;

  MorphemeTrie();  // no entries

  // One insertion per pair, in order; a repeated key takes the later value.
  // entry_count() is the number of insertions made (pairs.size()).
  [[nodiscard]] static MorphemeTrie build(const std::vector<Pair>& pairs);
  // Encoder side: (morpheme, code) for every map entry.
  [[nodiscard]] static MorphemeTrie forward(const MorphemeMap& map);
  // Decoder side: (code, morpheme), one entry per distinct code; where two
  // morphemes share a code the later map entry wins.
  [[nodiscard]] static MorphemeTrie reverse(const MorphemeMap& map);

  [[nodiscard]] std::size_t entry_count() const noexcept { return entry_count_; }

  // Leftmost-longest replacement over the bytes of `text`. Output is
  // well-formed UTF-8 whenever the text and the trie's strings are; a trie
  // with an ill-formed key or value turns every ill-formed sequence of the
  // output into U+FFFD. With no entries, returns a copy of the text.
  [[nodiscard]] std::string replace_longest(std::string_view text) const;

 private:
  // A link names a node and carries what a step of the walk needs to know about
  // it, so that each step loads one word: bits 0-31 the offset of the node's
  // record in nodes_ (0: no node), bits 32-39 `lo`, bits 40-48 `width`, bit 49
  // dense, bit 50 chain.
  // A node may carry a chain: bytes that must follow its label before the node
  // is reached, standing for a run of nodes with one child and no value (path
  // compression: a long key costs its bytes once, not a record per byte). Its
  // record then holds, after word [0], the offset in chains_ of the chain's
  // length (8 bytes) followed by its bytes.
  // A record is a run of 64-bit words. [0] says which value a walk that stops
  // at this node takes: that of the deepest node from the root to this one
  // that holds a value, as 1 + index into values_ (bits 0-31; 0 for none) and
  // that node's depth, the key length (bits 32-63). The walk thus remembers
  // nothing on its way and reads one word where it stops. Then, dense: `width`
  // links, one per byte from lo to lo + width - 1 (0 where there is no child);
  // sparse: `width` labels in ascending order, eight to a word, followed by
  // `width` links. The root's record, at offset 0, is the one word [0] (the
  // empty key's value is never taken, so it stays 0); the root's children are
  // in root_links_, so offset 0 never names a child.
  using Link = std::uint64_t;
  struct ValueRef {
    std::size_t offset;  // into pool_
    std::size_t length;
  };

  // build(), with entry_count() the number of distinct keys if count_distinct_keys.
  [[nodiscard]] static MorphemeTrie build(const std::vector<Pair>& pairs, bool count_distinct_keys);
  [[nodiscard]] Link child(Link node, unsigned char byte) const noexcept;
  [[nodiscard]] bool chain_matches(Link node, std::string_view rest, std::size_t& depth) const noexcept;
  [[nodiscard]] std::string replace_code_points(std::string_view text) const;
  class Output;
  [[nodiscard]] std::size_t copy_keyless_run(std::string_view text, std::size_t p, Output& out) const;
  [[nodiscard]] std::uint32_t code_point_value(char32_t cp) const noexcept;
  void index_code_point(std::string_view key, std::uint32_t value);

  std::size_t entry_count_ = 0;
  std::array<Link, 256> root_links_{};  // the root's child per byte, 0 for none
  std::vector<std::uint64_t> nodes_;
  std::vector<ValueRef> values_;
  std::string pool_;
  std::string chains_;
  // Set when some key or value is ill-formed UTF-8, which only a C++ caller can
  // produce; replace_longest then repairs its output.
  bool repair_output_ = false;
  // When every key is one whole code point, as in a decoder's table of codes,
  // the keys are also indexed by code point: a page per 256 code points
  // (pages_[cp >> 8], 1 + page number, 0 for none), each page 256 slots of
  // 1 + index into values_. A match is then one lookup per character instead
  // of a walk per byte, with the same result.
  std::vector<std::uint32_t> pages_;
  std::vector<std::uint32_t> page_slots_;
};

// A MorphemeTrie made when first asked for: from a map it shares (its forward
// or its reverse trie), by the first thread that asks while any other waits;
// or given ready-made. Copies share the one trie, and there is no move, so
// every instance always has one to give.
class LazyMorphemeTrie {
 public:
  enum class Side : std::uint8_t { Forward, Reverse };

  LazyMorphemeTrie(std::shared_ptr<const MorphemeMap> map, Side side);
  explicit LazyMorphemeTrie(MorphemeTrie ready);
  LazyMorphemeTrie(const LazyMorphemeTrie&) = default;
  LazyMorphemeTrie& operator=(const LazyMorphemeTrie&) = default;
  ~LazyMorphemeTrie() = default;

  // Safe from any number of threads; builds the trie on the first call.
  [[nodiscard]] const MorphemeTrie& get() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The trie of a map keyed by code point, for text held as fixed-width units
// (a host string's own storage): the same leftmost-longest replacement as
// MorphemeTrie::replace_longest on the UTF-8 form, for every well-formed map.
// (Ill-formed keys and values, which only a C++ caller can make, are taken as
// their code points with each ill-formed subpart as U+FFFD.)
//
// Layout: a double array. A state's children are found at base + code of the
// next character, where codes number the distinct characters of the keys (a
// map's few dozen letters, or its codes); a cell belongs to a state when its
// check names it. Chains of nodes with one child and no value are stored
// compressed, as the run of code points a transition must be followed by, so
// memory grows with the number of branches and values, not with the length of
// the keys. Each state records the deepest value on its path, so the walk
// remembers nothing on its way and reads one record where it stops.
class CodePointTrie {
 public:
  using Pair = MorphemeTrie::Pair;

  CodePointTrie();  // no entries

  // As MorphemeTrie::build: one insertion per pair, a repeated key takes the later value.
  [[nodiscard]] static CodePointTrie build(const std::vector<Pair>& pairs);
  [[nodiscard]] static CodePointTrie forward(const MorphemeMap& map);
  [[nodiscard]] static CodePointTrie reverse(const MorphemeMap& map);

  [[nodiscard]] std::size_t entry_count() const noexcept { return entry_count_; }

  // Appends the leftmost-longest replacement of `text` (units of 1, 2 or 4
  // bytes, one per code point) to out and raises max_char (utf8.hpp's kernel
  // conventions). With no entries, appends the text unchanged. `out` may also
  // be a std::u16string when neither the text nor values_max() reaches past
  // U+FFFF.
  template <class Unit, class Out = std::u32string>
  void replace_longest(std::span<const Unit> text, Out& out, char32_t& max_char) const;

  // The width class (utf8.hpp) of the widest code point of any value.
  [[nodiscard]] char32_t values_max() const noexcept { return values_max_; }

 private:
  // One cell per state: the walk reads it on arriving, and what a stop takes
  // is in the same record.
  struct Taken {
    // The deepest value on the path: a value of one code point is held here
    // as kInline | the code point; a longer one as 1 + its index into values_;
    // 0 for none.
    std::uint32_t value = 0;
    std::uint32_t depth = 0;  // the length of its key, in code points
  };
  static constexpr std::uint32_t kInline = 0x80000000U;
  struct Cell {
    std::uint32_t base = 0;
    std::uint32_t check = 0;         // 1 + the parent's cell; 0 for a free cell
    std::uint32_t chain = 0;         // the compressed run after this state's label, in chains_
    std::uint32_t chain_length = 0;
    Taken taken;
  };
  struct Value {
    std::uint32_t offset;  // into pool_
    std::uint32_t length;
    std::uint32_t bits;    // OR of its code points
  };
  // As MorphemeTrie's.
  [[nodiscard]] static CodePointTrie build(const std::vector<Pair>& pairs, bool count_distinct_keys);
  // The base of a state without children; every other state's base is above it.
  static constexpr std::uint32_t kLeaf = 0;

  // The code of a character (0: in no key), with kStartsKey set when some key starts with it.
  static constexpr std::uint32_t kStartsKey = 0x80000000U;
  static constexpr char32_t kLowCodes = 0x800;  // U+0000..U+07FF (Latin and Arabic) in one table
  [[nodiscard]] std::uint32_t code_of(char32_t c) const noexcept {
    if (c < kLowCodes) return low_codes_[c];
    if (c > 0x10FFFF) return 0;
    const std::uint32_t page = pages_[c >> 8];
    return page == 0 ? 0 : page_codes_[(page - 1) * 256 + (c & 0xFF)];
  }
  // The child of `state` for `code`, or 0 (cell 0 is the root, never a child).
  // cells_ ends with room for the largest code past any base, so no bound is checked.
  [[nodiscard]] std::uint32_t child(std::uint32_t state, std::uint32_t code) const noexcept {
    const std::uint32_t cell = cells_[state].base + code;
    return cells_[cell].check == state + 1 ? cell : 0;
  }
  template <class Unit>
  [[nodiscard]] bool chain_matches(const Cell& s, const Unit* text, std::size_t rest) const noexcept;
  void set_code(char32_t c, std::uint32_t code);

  std::size_t entry_count_ = 0;
  char32_t values_max_ = 0;
  std::vector<Cell> cells_;
  std::u32string chains_;
  std::vector<Value> values_;
  std::u32string pool_;
  std::vector<std::uint32_t> low_codes_;   // codes of U+0000..U+07FF
  std::vector<std::uint32_t> pages_;       // above: per 256 code points, 1 + page number, 0 for none
  std::vector<std::uint32_t> page_codes_;  // 256 codes per page
};

}  // namespace talvik
