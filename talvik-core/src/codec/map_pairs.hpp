#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "talvik/codec/morpheme_map.hpp"

namespace talvik {

// The pairs a trie is built from: (morpheme, code) or, reversed,
// (code, morpheme), in map order; views into the map. Building from the
// reversed pairs in map order lets the later morpheme win a shared code,
// exactly as inserting into a code -> morpheme map first would; only the entry
// count differs, being that map's size (the distinct codes, which a reverse
// build counts).
[[nodiscard]] std::vector<std::pair<std::string_view, std::string_view>> map_pairs(const MorphemeMap& map,
                                                                                    bool reversed);

}  // namespace talvik
