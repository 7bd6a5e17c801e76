#include "talvik/runtime/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace {

using talvik::CoreError;
using talvik::ErrorKind;

TEST(CoreError, TextsOfEveryKind) {
  struct Case {
    CoreError error;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {CoreError::io_errno(ENOENT), ErrorKind::Io, "IO error: No such file or directory (os error 2)"},
      {CoreError::io_message("stream did not contain valid UTF-8"), ErrorKind::Io,
       "IO error: stream did not contain valid UTF-8"},
      {CoreError::json("trailing characters", 3, 14), ErrorKind::Json,
       "JSON error: trailing characters at line 3 column 14"},
      {CoreError::json("EOF while parsing", 0, 0), ErrorKind::Json, "JSON error: EOF while parsing"},
      {CoreError::invalid_morpheme_map(), ErrorKind::InvalidMorphemeMap, "Invalid morpheme map"},
      {CoreError::encoding("x"), ErrorKind::Encoding, "Encoding error: x"},
      {CoreError::decoding("y"), ErrorKind::Decoding, "Decoding error: y"},
      {CoreError::crypto("Checksum mismatch - file may be corrupted"), ErrorKind::Crypto,
       "Crypto error: Checksum mismatch - file may be corrupted"},
      {CoreError::tokenizer("z"), ErrorKind::Tokenizer, "Tokenizer error: z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(CoreError, DetailIsThePayloadAlone) {
  // detail() is the text without the kind's prefix, and for JSON errors it keeps the position
  // suffix.
  EXPECT_EQ(CoreError::io_errno(EACCES).detail(), "Permission denied (os error 13)");
  EXPECT_EQ(CoreError::crypto("Invalid IV: bad").detail(), "Invalid IV: bad");
  const CoreError json = CoreError::json("trailing characters", 3, 14);
  EXPECT_EQ(json.detail(), "trailing characters at line 3 column 14");
  EXPECT_EQ(json.message(), "trailing characters");
  EXPECT_EQ(json.line(), 3u);
  EXPECT_EQ(json.column(), 14u);
  // A line of 0 drops the position, and the column then reads back as 0 even though 5 was passed.
  const CoreError unplaced = CoreError::json("string is not valid UTF-8", 0, 5);
  EXPECT_EQ(unplaced.detail(), "string is not valid UTF-8");
  EXPECT_EQ(unplaced.column(), 0u);
}

// A map-file tool marks the step that failed and may word the failure itself.
TEST(CoreError, ToolStepsKeepTheErrorAndMayReplaceThePrefix) {
  const CoreError plain = CoreError::io_errno(ENOENT);
  EXPECT_EQ(plain.step(), talvik::ToolStep::None);
  const CoreError output = CoreError::io_errno(ENOENT).at_step(talvik::ToolStep::Output);
  EXPECT_EQ(output.step(), talvik::ToolStep::Output);
  EXPECT_EQ(output.kind(), ErrorKind::Io);
  EXPECT_EQ(output.text(), "IO error: No such file or directory (os error 2)");
  // An empty prefix removes "IO error: " from text() and leaves only the detail.
  const CoreError bare = CoreError::io_errno(ENOENT).at_step(talvik::ToolStep::Input, "");
  EXPECT_EQ(bare.text(), "No such file or directory (os error 2)");
  // A custom prefix replaces "JSON error: ". The kind stays Json and the position suffix is kept.
  const CoreError worded = CoreError::json("expected value", 1, 2).at_step(talvik::ToolStep::Content, "Invalid JSON: ");
  EXPECT_EQ(worded.kind(), ErrorKind::Json);
  EXPECT_EQ(worded.text(), "Invalid JSON: expected value at line 1 column 2");
}

// Yields either the value 7 or a Crypto error "m", to feed TALVIK_TRY with a non-void Result.
talvik::Result<int> parsed(bool ok) {
  if (!ok) return std::unexpected(CoreError::crypto("m"));
  return 7;
}

// The Result<void> case: an empty success or a Crypto error "v".
talvik::Result<void> checked(bool ok) {
  if (!ok) return std::unexpected(CoreError::crypto("v"));
  return {};
}

// The value goes on; the first error returns from the caller, whatever the
// caller's own result type, and nothing after it runs.
talvik::Result<std::string> chain(bool first, bool second, int& reached) {
  // TALVIK_TRY evaluates to the int on success. On error it returns the same CoreError from chain,
  // even though chain returns Result<std::string>.
  const int value = TALVIK_TRY(parsed(first));
  reached = 1;
  // With a void Result the macro is used as a statement, for its early return only.
  TALVIK_TRY(checked(second));
  reached = 2;
  return std::to_string(value);
}

TEST(CoreError, TryPassesTheValueOnAndTheErrorUp) {
  int reached = 0;
  EXPECT_EQ(chain(true, true, reached), "7");
  EXPECT_EQ(reached, 2);
  reached = 0;
  // The first step fails, so neither assignment to reached runs and it stays 0.
  auto first = chain(false, true, reached);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Crypto error: m");
  EXPECT_EQ(reached, 0);
  // The first step passes and sets reached to 1. The second step's error returns before reached
  // becomes 2.
  auto second = chain(true, false, reached);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Crypto error: v");
  EXPECT_EQ(reached, 1);
}

// A move-only value is moved out, not copied.
TEST(CoreError, TryMovesTheValue) {
  const auto make = []() -> talvik::Result<std::unique_ptr<int>> { return std::make_unique<int>(5); };
  const auto use = [&]() -> talvik::Result<int> {
    // std::unique_ptr cannot be copied, so this line compiles only if TALVIK_TRY moves the value
    // out of the temporary Result.
    const std::unique_ptr<int> p = TALVIK_TRY(make());
    return *p;
  };
  EXPECT_EQ(use(), 5);
}

}  // namespace
