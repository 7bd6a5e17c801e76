#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvik/codec/morpheme_map.hpp"

// The byte trie that replaces the keys of a map by their values with a
// leftmost-longest scan over UTF-8, and its form built on first use.
namespace talvik {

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

}  // namespace talvik
