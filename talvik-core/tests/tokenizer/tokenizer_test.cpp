#include "talvik/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using talvik::MergeRule;
using talvik::MorphemeMap;
using talvik::TalvikTokenizer;
using Ids = std::vector<std::uint32_t>;

// Bytes that no Python str can carry: the core repairs them instead of
// passing them on, and refuses to write them into a JSON file.
TEST(Tokenizer, IllFormedInputBecomesReplacementCharacters) {
  MorphemeMap codes;
  codes.insert("x", "\xEE\x80\x80");
  const std::string replacement = "\xEF\xBF\xBD";
  std::vector<MergeRule> rules = {{{"\xEF", "\xBF"}, "\xEF\xBF", 0}, {{"\xEF\xBF", "\xBD"}, replacement, 1}};
  for (const MorphemeMap& map : {codes, MorphemeMap{}}) {
    const TalvikTokenizer tokenizer({{replacement, 7}, {"\xD8\xA7", 8}}, rules, map);
    EXPECT_EQ(tokenizer.prepare("\xFF"), replacement);
    EXPECT_EQ(tokenizer.encode("\xFF", false), (Ids{7}));
    // Repaired before normalization: a removed character between the halves
    // of a letter does not join them into one.
    EXPECT_EQ(tokenizer.prepare("\xD8\xE2\x80\x8B\xA7"), replacement + replacement);
  }
}

TEST(Tokenizer, DecodeRepairsIllFormedTokenTexts) {
  const TalvikTokenizer tokenizer({{"\xD8", 5}, {"\xA7", 6}, {"\xC3", 7}}, {}, MorphemeMap{});
  EXPECT_EQ(tokenizer.decode(Ids{5, 6}, true), "\xD8\xA7");  // two halves make one letter
  EXPECT_EQ(tokenizer.decode(Ids{7}, true), "\xEF\xBF\xBD");
  EXPECT_EQ(tokenizer.tokenize("a"), std::vector<std::string>{});
}

TEST(Tokenizer, SaveRefusesTextThatIsNotUtf8AndKeepsEarlierFiles) {
  const auto dir = std::filesystem::temp_directory_path() / "talvik_tokenizer_test_save";
  std::filesystem::remove_all(dir);
  MorphemeMap codes;
  codes.insert("\xFF", "x");
  const TalvikTokenizer tokenizer({{"a", 1}}, {}, codes);
  auto saved = tokenizer.save_pretrained(dir.string());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "JSON error: string is not valid UTF-8");
  EXPECT_TRUE(std::filesystem::exists(dir / "vocab.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "merges.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "morphemes.json"));
  std::filesystem::remove_all(dir);
}

TEST(Tokenizer, LongTextsMergeInOneSymbolChain) {
  // 200,000 identical bytes merge pairwise up to symbols of 8 bytes.
  const std::vector<MergeRule> rules = {{{"a", "a"}, "aa", 0}, {{"aa", "aa"}, "aaaa", 1}, {{"aaaa", "aaaa"}, "a8", 2}};
  const TalvikTokenizer tokenizer({{"a8", 9}}, rules, MorphemeMap{});
  const Ids ids = tokenizer.encode(std::string(200000, 'a'), false);
  EXPECT_EQ(ids, Ids(25000, 9));
}

// The definition itself: rescan after every merge, the lowest rank anywhere,
// the leftmost among equals; a pair's rank from its first rule, its result
// from its last; rank 4294967295 never applies.
std::vector<std::string> rescanning_merge(std::string_view text, const std::vector<MergeRule>& rules) {
  std::map<std::pair<std::string, std::string>, std::pair<std::uint32_t, std::string>> table;
  for (const MergeRule& rule : rules) {
    auto [at, fresh] = table.try_emplace(rule.pair, rule.rank, rule.result);
    if (!fresh) at->second.second = rule.result;
  }
  std::vector<std::string> symbols;
  for (const char byte : text) symbols.emplace_back(1, byte);
  while (symbols.size() >= 2) {
    std::size_t best = symbols.size();
    std::uint32_t best_rank = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const auto found = table.find({symbols[i], symbols[i + 1]});
      if (found != table.end() && found->second.first < best_rank) {
        best = i;
        best_rank = found->second.first;
      }
    }
    if (best == symbols.size()) break;
    symbols[best] = table.at({symbols[best], symbols[best + 1]}).second;
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  return symbols;
}

// Random rules over a few pieces, and texts of every length class the merge
// treats differently (the min tree and its levels, buckets per rank), against
// the definition. Every piece has its own id, so the ids show the symbols. In
// every other model each result is its pair joined, so the text also merges
// as pieces cut between bytes that no result joins.
TEST(Tokenizer, MergeEqualsRescanningDefinitionOnRandomModels) {
  const std::vector<std::string> pieces = {"a", "b", " ", "ab", "ba", "aa", "a ", "", "bab", "x", "\xC3", "\xA9"};
  std::vector<TalvikTokenizer::VocabEntry> vocab;
  for (std::size_t k = 0; k < pieces.size(); ++k) vocab.emplace_back(pieces[k], static_cast<std::uint32_t>(10 + k));
  std::mt19937 random(20261212);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const std::uint32_t ranks[] = {0, 1, 2, 3, 4, 5, 6, std::numeric_limits<std::uint32_t>::max()};
  const std::size_t lengths[] = {0, 1, 2, 7, 15, 16, 17, 40, 255, 256, 257, 900, 2048, 2049, 4000};
  for (int model = 0; model < 60; ++model) {
    std::vector<MergeRule> rules;
    const std::size_t count = pick(16);
    for (std::size_t r = 0; r < count; ++r) {
      const std::string& left = pieces[pick(pieces.size())];
      const std::string& right = pieces[pick(pieces.size())];
      const std::string result = model % 2 == 0 ? pieces[pick(pieces.size())] : left + right;
      rules.push_back({{left, right}, result, ranks[pick(std::size(ranks))]});
    }
    const TalvikTokenizer tokenizer(vocab, rules, MorphemeMap{});
    for (const std::size_t length : lengths) {
      std::string text;
      const std::string alphabet[] = {"a", "b", " ", "\xC3\xA9"};
      while (text.size() < length) text += alphabet[pick(std::size(alphabet))];
      Ids expected;
      for (const std::string& symbol : rescanning_merge(text, rules)) {
        std::uint32_t id = talvik::kUnkId;
        for (const auto& [piece, piece_id] : vocab) {
          if (piece == symbol) id = piece_id;
        }
        expected.push_back(id);
      }
      ASSERT_EQ(tokenizer.encode(text, false), expected) << "model " << model << ", " << text.size() << " bytes";
    }
  }
}

// Thousands of distinct ranks, far apart: the merge queue spreads over many
// words of its bitmap and both of its levels.
TEST(Tokenizer, MergeWithThousandsOfRanksEqualsRescanningDefinition) {
  std::mt19937 random(7);
  std::vector<std::string> pool;
  for (char c = 'a'; c <= 'p'; ++c) pool.emplace_back(1, c);
  std::vector<MergeRule> rules;
  for (int k = 0; k < 6000; ++k) {
    const std::string left = pool[random() % pool.size()];
    const std::string right = pool[random() % pool.size()];
    rules.push_back({{left, right}, left + right, static_cast<std::uint32_t>(random() % 2000000000U)});
    if (left.size() + right.size() <= 6) pool.push_back(left + right);
  }
  std::vector<TalvikTokenizer::VocabEntry> vocab;  // every symbol there can be, each its own id
  for (char c = 'a'; c <= 'p'; ++c) vocab.emplace_back(std::string(1, c), static_cast<std::uint32_t>(vocab.size()));
  for (const MergeRule& rule : rules) vocab.emplace_back(rule.result, static_cast<std::uint32_t>(vocab.size()));
  const TalvikTokenizer tokenizer(vocab, rules, MorphemeMap{});
  for (const std::size_t length : {300, 2100}) {
    std::string text;
    while (text.size() < length) text += static_cast<char>('a' + random() % 16);
    std::vector<std::string> tokens;
    for (const std::uint32_t id : tokenizer.encode(text, false)) tokens.push_back(*tokenizer.id_to_token(id));
    EXPECT_EQ(tokens, rescanning_merge(text, rules)) << length << " bytes";
  }
}

}  // namespace
