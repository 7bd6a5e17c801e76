#include "talvik/tokenizer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using talvik::MergeRule;
using talvik::MorphemeMap;
using talvik::TalvikTokenizer;
using Ids = std::vector<std::uint32_t>;

// Bytes that no Python str can carry: the core repairs them instead of
// passing them on, and refuses to write them into a JSON file.
TEST(Tokenizer, IllFormedInputBecomesReplacementCharactersWhenMorphemesAreReplaced) {
  MorphemeMap codes;
  codes.insert("x", "\xEE\x80\x80");
  const std::string replacement = "\xEF\xBF\xBD";
  std::vector<MergeRule> rules = {{{"\xEF", "\xBF"}, "\xEF\xBF", 0}, {{"\xEF\xBF", "\xBD"}, replacement, 1}};
  const TalvikTokenizer with_codes({{replacement, 7}}, rules, codes);
  EXPECT_EQ(with_codes.encode("\xFF", false), (Ids{7}));
  const TalvikTokenizer without_codes({{replacement, 7}}, rules, MorphemeMap{});
  EXPECT_EQ(without_codes.encode("\xFF", false), (Ids{talvik::kUnkId}));  // the raw byte, unknown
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

}  // namespace
