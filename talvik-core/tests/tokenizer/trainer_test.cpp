#include "talvik/tokenizer/trainer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "talvik/text/utf8.hpp"

namespace {

using Pieces = std::vector<std::pair<std::string, std::uint64_t>>;

constexpr std::uint64_t kBase = 4 + 128;  // special texts and ASCII

[[nodiscard]] std::uint32_t id_of(const talvik::TrainedModel& model, std::string_view text) {
  for (const auto& [token, id] : model.vocab) {
    if (token == text) return id;
  }
  ADD_FAILURE() << "no token " << text;
  return 0;
}

// Counts beyond 32 bits: with wrapping ones, 5e9 would come out as 705,032,704
// and lose against 3e9.
TEST(Trainer, PairCountsAreSixtyFourBit) {
  const Pieces pieces = {{"ab", 3'000'000'000ULL}, {"cd", 5'000'000'000ULL}};
  talvik::TrainerSettings settings;
  settings.vocab_size = kBase + 1;
  const auto model = talvik::learn_bpe(pieces, {}, settings);
  ASSERT_TRUE(model.has_value()) << model.error().text();
  ASSERT_EQ(model->merges.size(), 1U);
  EXPECT_EQ(model->merges[0].result, "cd");
  EXPECT_EQ(model->token_counts[id_of(*model, "cd")], 5'000'000'000ULL);
  EXPECT_EQ(model->token_counts[id_of(*model, "a")], 3'000'000'000ULL);
}

TEST(Trainer, HookStopsLearning) {
  const Pieces pieces = {{"abcabc", 10}, {" abc", 7}};
  talvik::TrainerSettings settings;
  settings.vocab_size = kBase + 10;
  std::size_t calls = 0;
  const auto stop = [&](const talvik::TrainingProgress&) { return ++calls < 2; };
  const auto model = talvik::learn_bpe(pieces, {}, settings, stop);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().kind(), talvik::ErrorKind::Tokenizer);
  EXPECT_EQ(model.error().detail(), talvik::kTrainingStopped);
}

// Bytes that no Python str carries: ill-formed pieces are learned from as
// bytes, and never become tokens of their own.
TEST(Trainer, IllFormedPiecesNeverBecomeTokens) {
  const Pieces pieces = {{"a\xFF\xFE" "b", 9}, {"\xC3", 9}};
  talvik::TrainerSettings settings;
  settings.min_frequency = 1;
  settings.vocab_size = 1000;
  const auto model = talvik::learn_bpe(pieces, {}, settings);
  ASSERT_TRUE(model.has_value()) << model.error().text();
  for (const auto& [token, id] : model->vocab) EXPECT_TRUE(talvik::utf8::is_valid(token)) << id;
}

// Lines of words drawn with skewed frequencies from syllables of Arabic
// letters (and some ASCII), so that learning goes through thousands of merges
// of every size, from pairs in most pieces to pairs in two.
[[nodiscard]] std::vector<std::string> skewed_lines(std::size_t count, unsigned seed) {
  const std::vector<std::string> syllables = {"ال", "ب", "ت", "ث", "ج", "ح", "خ", "د", "ر", "س", "ش", "ص", "ع", "ف",
                                              "ق", "ك", "ل", "م", "ن", "ه", "و", "ي", "ة", "ا", "ى", "a", "b", "7"};
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (std::size_t k = 0; k < 3000; ++k) {
    std::string word;
    const std::size_t length = 1 + rng() % 6;
    for (std::size_t i = 0; i < length; ++i) word += syllables[(rng() % syllables.size()) * (rng() % 3) / 2];
    words.push_back(word);
  }
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < count; ++k) {
    std::string line;
    const std::size_t length = 1 + rng() % 14;
    for (std::size_t i = 0; i < length; ++i) {
      if (i > 0) line += ' ';
      // Rank r is drawn about 1/r as often.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      line += words[static_cast<std::size_t>(std::pow(3000.0, u)) - 1];
    }
    lines.push_back(line);
  }
  return lines;
}

[[nodiscard]] talvik::Result<talvik::TrainedModel> train_lines(const std::vector<std::string>& lines,
                                                             const talvik::MorphemeMap& map,
                                                             const talvik::TrainerSettings& settings,
                                                             std::size_t threads) {
  bool given = false;
  const auto source = [&](std::vector<std::string_view>& texts) {
    if (std::exchange(given, true)) return talvik::TextsReply::End;
    for (const std::string& line : lines) texts.push_back(line);
    return talvik::TextsReply::Batch;
  };
  return talvik::train_bpe({{}, source}, map, settings, talvik::parallel::ThreadRequest{threads, 2});
}

// The learner splits the pieces and the pairs among its threads; none of it
// may show in the result, whatever the options.
TEST(Trainer, ResultsAreTheSameForAnyThreadCount) {
  const std::vector<std::string> lines = skewed_lines(20000, 7);
  talvik::MorphemeMap map;
  map.insert("ال", "\uE000");
  map.insert("ة", "\uE001");
  struct Case {
    std::uint64_t min_frequency;
    std::uint64_t max_token_length;
    bool boundaries;
  };
  for (const Case c : {Case{2, 0, false}, Case{1, 0, true}, Case{3, 4, false}}) {
    talvik::TrainerSettings settings;
    settings.vocab_size = 6000;
    settings.min_frequency = c.min_frequency;
    settings.max_token_length = c.max_token_length;
    settings.morpheme_boundaries = c.boundaries;
    const auto one = train_lines(lines, map, settings, 1);
    ASSERT_TRUE(one.has_value()) << one.error().text();
    EXPECT_GT(one->merges.size(), 2000U);
    for (const std::size_t threads : {2, 3, 4}) {
      const auto more = train_lines(lines, map, settings, threads);
      ASSERT_TRUE(more.has_value()) << more.error().text();
      EXPECT_EQ(more->merges, one->merges) << threads;
      EXPECT_EQ(more->vocab, one->vocab) << threads;
      EXPECT_EQ(more->token_counts, one->token_counts) << threads;
      EXPECT_EQ(more->stop, one->stop) << threads;
      EXPECT_EQ(more->distinct_pieces, one->distinct_pieces) << threads;
    }
  }
}

}  // namespace
