/*
 * Keeps morpheme-to-code pairs in a vector in insertion order, with a position index over the keys
 * for lookup. Inserting a key that is already present replaces its value and keeps its place.
 * map_stats counts the entries and the private-use code points in their values. map_pairs lists
 * the pairs as views into the map's strings, and swaps each pair when reversed.
 */
#include "talvik/codec/morpheme_map.hpp"

#include <stdexcept>

#include "codec/map_pairs.hpp"
#include "talvik/text/chars.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

void MorphemeMap::reserve(std::size_t n) {
  entries_.reserve(n);
  positions_.reserve(n, key_at());
}

void MorphemeMap::insert(std::string key, std::string value) {
  // Positions are 32 bits wide, as for any container a size limit that only
  // an allocation beyond reach would meet.
  if (entries_.size() >= TextPositions::kNone) throw std::length_error("morpheme map too large");
  const auto next = static_cast<std::uint32_t>(entries_.size());
  // If the key is already indexed, positions_.insert returns its existing position; otherwise it
  // records next, the slot the new entry will take.
  const std::uint32_t position = positions_.insert(key, next, key_at());
  if (position != next) {
    entries_[position].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const std::string* MorphemeMap::find(std::string_view key) const {
  const std::uint32_t position = positions_.find(key, key_at());
  return position == TextPositions::kNone ? nullptr : &entries_[position].second;
}

MapStats map_stats(const MorphemeMap& map) {
  MapStats s;
  // Counts distinct keys, since a duplicate key replaces the value instead of adding an entry.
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

std::vector<std::pair<std::string_view, std::string_view>> map_pairs(const MorphemeMap& map, bool reversed) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(map.size());
  for (const auto& [morpheme, code] : map) {
    // When reversed, the code comes first, so the pairs map codes back to morphemes.
    if (reversed) {
      pairs.emplace_back(code, morpheme);
    } else {
      pairs.emplace_back(morpheme, code);
    }
  }
  return pairs;
}

}  // namespace talvik
