#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvik/codec/morpheme_map.hpp"

namespace talvik {

// The trie of a map that replaces the keys of a text by their values: at each
// position the longest key that starts there, else the character as it is,
// and the scan goes on after what it took (leftmost-longest, no backtracking).
// It matches code points, so that text held as fixed-width units (a host
// string's own storage, or UTF-32) is read as it is; UTF-8 goes through the
// same scan (replace_longest(std::string_view)).
//
// Layout: a double array. A state's children are found at base + code of the
// next character, where codes number the distinct characters of the keys (a
// map's few dozen letters, or its codes); a cell belongs to a state when its
// check names it. Chains of nodes with one child and no value are stored
// compressed, as the run of code points a transition must be followed by, so
// memory grows with the number of branches and values, not with the length of
// the keys. Each state records the deepest value on its path, so the walk
// remembers nothing on its way and reads one record where it stops.
//
// Keys and values are UTF-8 and taken as their code points; an ill-formed
// one, which only a C++ caller can make, is read with each maximal ill-formed
// subpart as U+FFFD (so such a key matches U+FFFD in the text, not the bytes
// it was made of).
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

  // Appends the replacement of `text` (units of 1, 2 or 4 bytes, one per
  // code point) to out and raises max_char (utf8.hpp's kernel conventions).
  // With no entries, appends the text unchanged. `out` may also be a
  // std::u16string when neither the text nor values_max() reaches past U+FFFF.
  template <class Unit, class Out = std::u32string>
  void replace_longest(std::span<const Unit> text, Out& out, char32_t& max_char) const;

  // The same over UTF-8. The text is read with each maximal ill-formed
  // subpart as U+FFFD, so the result is always well-formed, but for a trie
  // with no entries, which gives the text back as it is.
  [[nodiscard]] std::string replace_longest(std::string_view text) const;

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
  // build(), with entry_count() the number of distinct keys if count_distinct_keys.
  [[nodiscard]] static MorphemeTrie build(const std::vector<Pair>& pairs, bool count_distinct_keys);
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
