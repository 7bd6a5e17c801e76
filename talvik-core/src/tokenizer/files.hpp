#pragma once

#include <string_view>
#include <vector>

#include "files/json.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/tokenizer/tokenizer.hpp"

namespace talvik {

// The parsers behind from_pretrained, one per file, for texts held in memory.
[[nodiscard]] Result<std::vector<TalvikTokenizer::VocabEntry>> parse_vocab(std::string_view text);
[[nodiscard]] Result<std::vector<MergeRule>> parse_merges(std::string_view text);
[[nodiscard]] Result<MorphemeMap> parse_morphemes(std::string_view text);

}  // namespace talvik
