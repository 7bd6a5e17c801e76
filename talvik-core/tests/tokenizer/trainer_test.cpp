#include "talvik/tokenizer/trainer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
