#include "talvik/runtime/open_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using talvik::TextPositions;

// Texts from a small alphabet, so that the same texts come back often; the
// empty text, texts of eight bytes and longer (the hash's word loop) and NUL
// bytes among them.
std::string random_text(std::mt19937& rng) {
  const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 12)(rng);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += "ab\0c"[rng() % 4];
  return text;
}

// Inserts and lookups in any order against the plain definition: the first
// insertion of a text gives it the next position, later ones find it.
TEST(TextPositions, AgreesWithAPlainMapWhileItGrows) {
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{1000}}) {
    std::mt19937 rng(static_cast<std::uint32_t>(reserved + 1));
    std::vector<std::string> texts;
    std::unordered_map<std::string, std::uint32_t> reference;
    const auto text_at = [&](std::uint32_t position) -> std::string_view { return texts[position]; };
    TextPositions positions;
    positions.reserve(reserved, text_at);
    for (int step = 0; step < 20'000; ++step) {
      const std::string text = random_text(rng);
      const auto known = reference.find(text);
      if (rng() % 2 == 0) {
        const std::uint32_t found = positions.find(text, text_at);
        ASSERT_EQ(found, known == reference.end() ? TextPositions::kNone : known->second) << step;
        continue;
      }
      const auto next = static_cast<std::uint32_t>(texts.size());
      const std::uint32_t position = positions.insert(text, next, text_at);
      if (known == reference.end()) {
        ASSERT_EQ(position, next) << step;
        reference.emplace(text, next);
        texts.push_back(text);
      } else {
        ASSERT_EQ(position, known->second) << step;
      }
    }
    for (const auto& [text, position] : reference) EXPECT_EQ(positions.find(text, text_at), position);
  }
}

TEST(TextPositions, AnEmptyIndexFindsNothing) {
  const TextPositions positions;
  EXPECT_EQ(positions.find("", [](std::uint32_t) { return std::string_view(); }), TextPositions::kNone);
}

// Slots that all hash alike: every probe walks the whole run, across the end
// of the array, and growing must keep every slot reachable.
struct NumberSlots {
  using Slot = std::uint64_t;
  static constexpr Slot kEmpty = 0;
  static bool is_empty(Slot slot) noexcept { return slot == 0; }
};

TEST(OpenTable, CollidingSlotsStayReachable) {
  talvik::OpenTable<NumberSlots> table;
  const auto same_hash = [](std::uint64_t) { return std::uint64_t{13}; };
  for (std::uint64_t n = 1; n <= 200; ++n) {
    const auto [slot, added] = table.insert(13, [n](std::uint64_t held) { return held == n; }, n, same_hash);
    ASSERT_TRUE(added);
    ASSERT_EQ(slot, n);
    ASSERT_EQ(table.size(), n);
    ASSERT_LE(table.size() * 2, table.slots().size());
    for (std::uint64_t m = 1; m <= n; ++m) {
      const std::uint64_t* found = table.find(13, [m](std::uint64_t held) { return held == m; });
      ASSERT_TRUE(found != nullptr && *found == m) << n;
    }
    ASSERT_EQ(table.find(13, [](std::uint64_t held) { return held == 1000; }), nullptr);
  }
  const auto [slot, added] = table.insert(13, [](std::uint64_t held) { return held == 7; }, 7, same_hash);
  EXPECT_FALSE(added);
  EXPECT_EQ(slot, 7u);
  EXPECT_EQ(table.size(), 200u);
}

}  // namespace
