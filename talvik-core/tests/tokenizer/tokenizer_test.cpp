#include "talvik/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "tokenizer/piece_cache.hpp"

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

// ---- characters first, and the piece cache -------------------------------------------

// Every symbol there can be in these models has an id of its own, so the ids
// show the symbols.
std::vector<TalvikTokenizer::VocabEntry> every_symbol(const std::vector<MergeRule>& rules) {
  std::vector<TalvikTokenizer::VocabEntry> vocab;
  for (int b = 0; b < 256; ++b) vocab.emplace_back(std::string(1, static_cast<char>(b)), static_cast<std::uint32_t>(b + 4));
  for (const MergeRule& rule : rules) vocab.emplace_back(rule.result, static_cast<std::uint32_t>(vocab.size() + 4));
  return vocab;
}

Ids expected_ids(std::string_view text, const std::vector<MergeRule>& rules,
                 const std::vector<TalvikTokenizer::VocabEntry>& vocab) {
  std::map<std::string, std::uint32_t> id_of;
  for (const auto& [token, id] : vocab) id_of[token] = id;  // the later id wins, as in the tokenizer
  Ids ids;
  for (const std::string& symbol : rescanning_merge(text, rules)) ids.push_back(id_of.at(symbol));
  return ids;
}

// Models of the usual byte-level shape: rules that join the bytes of
// characters (all of them, some, or none; left to right or right first) rank
// before rules that join whole characters, so every character merges on its
// own first. Every fifth model breaks that order with one rule, and every
// seventh joins a character's last byte to the next character: both must
// merge from the bytes, with the same results.
TEST(Tokenizer, ModelsThatMergeCharactersFirstEqualRescanningDefinition) {
  const std::vector<std::string> chars = {"a", "b", " ", "\xC3\xA9", "\xD8\xA8", "\xD8\xA7", "\xEE\x80\x80",
                                          "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::mt19937 random(16);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int model = 0; model < 80; ++model) {
    std::vector<MergeRule> inside;
    for (const std::string& c : chars) {
      if (c.size() == 1 || pick(4) == 0) continue;  // some characters stay bytes
      const std::size_t joined = pick(3) == 0 ? c.size() - 1 : c.size();  // some stop short
      if (c.size() == 3 && joined == 3 && pick(2) == 0) {  // the right pair first
        inside.push_back({{c.substr(1, 1), c.substr(2, 1)}, c.substr(1), 0});
        inside.push_back({{c.substr(0, 1), c.substr(1)}, c, 0});
        continue;
      }
      for (std::size_t k = 1; k < joined; ++k) inside.push_back({{c.substr(0, k), c.substr(k, 1)}, c.substr(0, k + 1), 0});
    }
    std::shuffle(inside.begin(), inside.end(), random);
    std::vector<MergeRule> rules;
    for (MergeRule& rule : inside) {
      rule.rank = static_cast<std::uint32_t>(rules.size());
      rules.push_back(rule);
    }
    std::vector<std::string> pool = chars;
    const auto first_between = static_cast<std::uint32_t>(rules.size());
    for (int r = 0; r < 24; ++r) {
      const std::string left = pool[pick(pool.size())];
      const std::string right = pool[pick(pool.size())];
      const auto rank = pick(8) == 0 ? std::numeric_limits<std::uint32_t>::max()
                                     : first_between + static_cast<std::uint32_t>(pick(20));
      rules.push_back({{left, right}, left + right, rank});
      if (left.size() + right.size() <= 12) pool.push_back(left + right);
    }
    if (model % 5 == 0 && !inside.empty()) rules.back().rank = 0;
    if (model % 7 == 0) rules.push_back({{"\xA8", "a"}, "\xA8" "a", 1});
    const auto vocab = every_symbol(rules);
    const TalvikTokenizer tokenizer(vocab, rules, MorphemeMap{});
    for (int t = 0; t < 30; ++t) {
      std::string text;
      const std::size_t length = pick(90);
      while (text.size() < length) text += chars[pick(chars.size())];
      ASSERT_EQ(tokenizer.encode(text, false), expected_ids(text, rules, vocab)) << "model " << model << ": " << text;
    }
  }
}

// A piece whose bytes equal a token's may still merge into several: a rule
// of lower rank takes part of it first. Only the pieces that do merge into
// their token are taken whole; the others merge, on first sight and from the
// cache alike. Each row: rules in rank order, a text of repeated pieces.
TEST(Tokenizer, PiecesEqualToATokenMergeAsTheRulesSay) {
  const std::vector<std::vector<MergeRule>> models = {
      // "abc" is reached: ab, then abc.
      {{{"a", "b"}, "ab", 0}, {{"ab", "c"}, "abc", 1}},
      // "abc" is a token, but bc merges first and nothing joins a with bc.
      {{{"b", "c"}, "bc", 0}, {{"a", "b"}, "ab", 1}, {{"ab", "c"}, "abc", 2}},
      // The same with the token's rule never applying.
      {{{"a", "b"}, "ab", 0}, {{"ab", "c"}, "abc", std::numeric_limits<std::uint32_t>::max()}},
      // Arabic letters, characters first: "\xD8\xA8\xD8\xA7\xD8\xA8" is reached through its
      // right pair, which ranks before its left one.
      {{{"\xD8", "\xA8"}, "\xD8\xA8", 0}, {{"\xD8", "\xA7"}, "\xD8\xA7", 1},
       {{"\xD8\xA7", "\xD8\xA8"}, "\xD8\xA7\xD8\xA8", 2}, {{"\xD8\xA8", "\xD8\xA7"}, "\xD8\xA8\xD8\xA7", 3},
       {{"\xD8\xA8", "\xD8\xA7\xD8\xA8"}, "\xD8\xA8\xD8\xA7\xD8\xA8", 4}},
  };
  for (std::size_t m = 0; m < models.size(); ++m) {
    const auto vocab = every_symbol(models[m]);
    const TalvikTokenizer tokenizer(vocab, models[m], MorphemeMap{});
    for (const std::string text : {" abc abc ab abc", "abcabc", " \xD8\xA8\xD8\xA7\xD8\xA8 \xD8\xA8\xD8\xA7\xD8\xA8 \xD8\xA8\xD8\xA7"}) {
      EXPECT_EQ(tokenizer.encode(text, false), expected_ids(text, models[m], vocab)) << "model " << m << ": " << text;
    }
  }
}

// Words of random letters, each word a piece of its own in a model whose
// rules join letters to a leading space and to each other.
struct WordModel {
  std::vector<MergeRule> rules;
  std::vector<TalvikTokenizer::VocabEntry> vocab;
  std::vector<std::string> letters;

  explicit WordModel(std::mt19937& random) {
    for (char32_t c = 0x0628; c <= 0x0637; ++c) letters.push_back(support::cps({c}));
    // Parts that start a word may lead with the space; the others never
    // hold one, so every word is a piece.
    std::vector<std::string> starts = {" "};
    std::vector<std::string> inner;
    for (const std::string& l : letters) {
      rules.push_back({{l.substr(0, 1), l.substr(1)}, l, static_cast<std::uint32_t>(rules.size())});
      starts.push_back(l);
      inner.push_back(l);
    }
    for (int r = 0; r < 300; ++r) {
      const std::string left = starts[random() % starts.size()];
      const std::string right = inner[random() % inner.size()];
      rules.push_back({{left, right}, left + right, static_cast<std::uint32_t>(rules.size())});
      if (left.size() + right.size() > 9) continue;
      starts.push_back(left + right);
      if (left[0] != ' ') inner.push_back(left + right);
    }
    vocab = every_symbol(rules);
  }

  [[nodiscard]] std::string text(std::mt19937& random, std::size_t words, std::size_t distinct) const {
    std::string out;
    for (std::size_t w = 0; w < words; ++w) {
      std::mt19937 word_random(static_cast<unsigned>(random() % distinct));
      out += ' ';
      for (std::size_t k = 1 + word_random() % 12; k > 0; --k) out += letters[word_random() % letters.size()];
    }
    return out;
  }
};

// The ids with the cache equal those without it, for texts whose words
// repeat, with three tokenizers taking turns on one thread (a thread keeps
// the caches of two) and with copies of a tokenizer, which share its cache.
TEST(Tokenizer, PieceCacheChangesNoResult) {
  std::mt19937 random(18);
  const WordModel words(random);
  std::vector<TalvikTokenizer> tokenizers;
  for (int k = 0; k < 3; ++k) {
    std::vector<MergeRule> rules = words.rules;
    std::shuffle(rules.begin() + 16, rules.end(), random);  // other ranks: other ids for the same pieces
    for (std::size_t r = 0; r < rules.size(); ++r) rules[r].rank = static_cast<std::uint32_t>(r);
    tokenizers.emplace_back(every_symbol(rules), rules, MorphemeMap{});
  }
  tokenizers.push_back(tokenizers[0]);
  std::vector<std::string> texts;
  for (int t = 0; t < 60; ++t) texts.push_back(words.text(random, 1 + random() % 40, 50));
  std::vector<Ids> cached;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) {
      for (const TalvikTokenizer& tokenizer : tokenizers) cached.push_back(tokenizer.encode(text, false));
    }
  }
  std::vector<Ids> uncached;
  std::thread([&] {
    talvik::set_piece_cache_enabled(false);
    for (int round = 0; round < 2; ++round) {
      for (const std::string& text : texts) {
        for (const TalvikTokenizer& tokenizer : tokenizers) uncached.push_back(tokenizer.encode(text, false));
      }
    }
  }).join();
  EXPECT_EQ(cached, uncached);
  // The third tokenizer took the place of the first, and the first came back
  // without its pieces: now it keeps them.
  for (const std::string& text : texts) static_cast<void>(tokenizers[0].encode(text, false));
  const talvik::PieceCacheStats stats = tokenizers[0].piece_cache_stats();
  EXPECT_GT(stats.hits, stats.lookups / 2);
}

TEST(Tokenizer, PieceCacheStaysWithinItsBound) {
  std::mt19937 random(19);
  const WordModel words(random);
  const TalvikTokenizer tokenizer(words.vocab, words.rules, MorphemeMap{});
  std::size_t largest = 0;
  for (int t = 0; t < 40; ++t) {
    // 10,000 words, nearly all of them new.
    static_cast<void>(tokenizer.encode(words.text(random, 10000, 1u << 30), false));
    const talvik::PieceCacheStats stats = tokenizer.piece_cache_stats();
    EXPECT_LE(stats.entries, 2 * talvik::PieceCache::kMaxEntries);
    EXPECT_LE(stats.footprint, TalvikTokenizer::piece_cache_bound());
    largest = std::max(largest, stats.entries);
  }
  EXPECT_GT(largest, talvik::PieceCache::kMaxEntries);  // it did fill up
  EXPECT_LE(TalvikTokenizer::piece_cache_bound(), std::size_t{4} << 20);
}

}  // namespace
