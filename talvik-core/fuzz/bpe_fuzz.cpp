// The byte-pair merge through a tokenizer built from the input itself, checked
// against the merge as it is defined: rescan the whole sequence after every
// merge and join the pair with the lowest rank (the first rule's rank of that
// pair, the last rule's result, rank 4294967295 never applies), the leftmost
// among equal ranks.
//
// Input: a flag byte, then sections separated by 0x02 0x02: the rules (each
// "left 0x01 right 0x01 result 0x01 rank-byte", separated by 0x00; rank byte
// 0xFF stands for 4294967295), the vocabulary (each "text 0x01 id-byte"), the
// morpheme table (each "morpheme 0x01 code"), then the text.
//
// With flag bit 0 the results are the concatenation of their pair and the
// vocabulary holds every byte and every result, so no symbol is unknown; then
// the ids are exactly the prepared text cut into vocabulary entries, and
// decode(encode(text)) is what the decoder makes of the prepared text.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "talvik/text/utf8.hpp"
#include "talvik/tokenizer/tokenizer.hpp"

namespace {

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

std::vector<std::string_view> entries(std::string_view section) {
  std::vector<std::string_view> out;
  if (section.empty()) return out;
  for (const std::string_view entry : split(section, std::string_view("\0", 1))) out.push_back(entry);
  return out;
}

// The merge loop of the definition, over byte strings.
std::vector<std::string> reference_merge(std::string_view bytes, const std::vector<talvik::MergeRule>& rules) {
  std::vector<std::string> symbols;
  for (const char b : bytes) symbols.emplace_back(1, b);
  while (symbols.size() >= 2) {
    std::size_t best = symbols.size();
    std::uint32_t best_rank = std::numeric_limits<std::uint32_t>::max();
    const std::string* best_result = nullptr;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const talvik::MergeRule* first = nullptr;
      const talvik::MergeRule* last = nullptr;
      for (const auto& rule : rules) {
        if (rule.pair.first != symbols[i] || rule.pair.second != symbols[i + 1]) continue;
        if (first == nullptr) first = &rule;
        last = &rule;
      }
      if (first == nullptr || first->rank >= best_rank) continue;
      best = i;
      best_rank = first->rank;
      best_result = &last->result;
    }
    if (best == symbols.size()) break;
    symbols[best] = *best_result;
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  return symbols;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool concatenating = (data[0] & 1) != 0;
  const auto sections = split(fuzz::as_text(data + 1, size - 1), "\x02\x02");
  if (sections.size() != 4) return 0;
  const std::string_view text = sections[3];
  if (text.size() > 512) return 0;  // the reference is quadratic

  std::vector<talvik::MergeRule> rules;
  for (const std::string_view entry : entries(sections[0])) {
    const auto fields = split(entry, "\x01");
    if (fields.size() != 4 || fields[3].size() != 1 || rules.size() == 64) continue;
    talvik::MergeRule& rule = rules.emplace_back();
    rule.pair = {std::string(fields[0]), std::string(fields[1])};
    rule.result = concatenating ? rule.pair.first + rule.pair.second : std::string(fields[2]);
    const auto rank = static_cast<unsigned char>(fields[3][0]);
    rule.rank = rank == 0xFF ? std::numeric_limits<std::uint32_t>::max() : rank;
  }
  std::vector<talvik::TalvikTokenizer::VocabEntry> vocab;
  std::uint32_t next_id = 4;
  if (concatenating) {
    for (int b = 0; b < 256; ++b) vocab.emplace_back(std::string(1, static_cast<char>(b)), next_id++);
    for (const auto& rule : rules) vocab.emplace_back(rule.result, next_id++);
  } else {
    for (const std::string_view entry : entries(sections[1])) {
      const auto fields = split(entry, "\x01");
      if (fields.size() != 2 || fields[1].size() != 1) continue;
      vocab.emplace_back(std::string(fields[0]), static_cast<unsigned char>(fields[1][0]));
    }
  }
  talvik::MorphemeMap morphemes;
  for (const std::string_view entry : entries(sections[2])) {
    const auto fields = split(entry, "\x01");
    if (fields.size() != 2 || fields[1].empty()) continue;
    const talvik::utf8::Decoded code = talvik::utf8::decode(fields[1], 0);
    if (!code.valid) continue;
    morphemes.insert(std::string(fields[0]), std::string(fields[1].substr(0, code.len)));
  }

  const talvik::TalvikTokenizer tokenizer(vocab, rules, morphemes);

  // What merging starts from: the per-character normalization, then the codes.
  const std::string prepared = tokenizer.prepare(text);
  fuzz::require(talvik::utf8::is_valid(prepared), "the prepared text is well-formed UTF-8");

  // The vocabulary as the tokenizer keeps it: a text given twice takes the later id.
  const auto id_of = [&](const std::string& symbol) {
    std::uint32_t id = talvik::kUnkId;
    for (const auto& [token, token_id] : vocab) {
      if (token == symbol) id = token_id;
    }
    return id;
  };
  const std::vector<std::string> merged = reference_merge(prepared, rules);
  std::vector<std::uint32_t> expected;
  for (const auto& symbol : merged) expected.push_back(id_of(symbol));
  const std::vector<std::uint32_t> ids = tokenizer.encode(text, false);
  fuzz::require(ids == expected, "the merge picks the lowest rank, leftmost first, as the rescanning loop does");

  const std::vector<std::uint32_t> framed = tokenizer.encode(text, true);
  fuzz::require(framed.size() == ids.size() + 2 && framed.front() == talvik::kBosId &&
                    framed.back() == talvik::kEosId && std::equal(ids.begin(), ids.end(), framed.begin() + 1),
                "special tokens frame the ids");

  const std::vector<std::string> tokens = tokenizer.tokenize(text);
  for (const auto& token : tokens) fuzz::require(talvik::utf8::is_valid(token), "tokenize gives well-formed text");
  static_cast<void>(tokenizer.decode(ids, false));
  static_cast<void>(tokenizer.decode(framed, true));

  if (concatenating) {
    std::string joined;
    for (const std::uint32_t id : ids) {
      fuzz::require(id >= 4 && id < next_id, "with every symbol known, every id is a vocabulary id");
      const std::string* token = tokenizer.id_to_token(id);
      fuzz::require(token != nullptr, "every id has its text");
      joined += *token;
    }
    fuzz::require(joined == prepared, "the tokens' texts join to the prepared text");
    const talvik::SarfDecoder decoder(morphemes);
    fuzz::require(tokenizer.decode(framed, true) == decoder.decode(prepared),
                  "decode(encode(text)) is the decoder's reading of the prepared text");
  }
  return 0;
}
