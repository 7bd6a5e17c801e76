/*
 * Tests talvik's Base64 codec against the standard vectors, a table of rejected inputs with their
 * exact fault text, and random round trips. Decoding accepts only canonical text: the length must
 * be a multiple of four, padding may appear only at the end, unused bits must be zero, and only
 * characters of the standard alphabet are allowed.
 */
#include "files/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "files/cipher.hpp"

namespace {

namespace base64 = talvik::base64;

// decode returns a byte vector, so expected plain text is copied into one for comparison.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  const auto span = talvik::as_bytes(s);
  return {span.begin(), span.end()};
}

// RFC 4648, section 10.
TEST(Base64, StandardVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64::encode(talvik::as_bytes(plain)), text);
    auto decoded = base64::decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
  // These bytes encode to the alphabet's two non-alphanumeric symbols, which the RFC vectors never
  // produce.
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64::encode(high), "+/+/");
}

TEST(Base64, OnlyCanonicalTextDecodes) {
  // In "Zh==", 'h' is 33 (100001), and its low four bits are not used by the single output byte.
  // Those bits must be zero, as they are for 'g' in "Zg==". Printable offenders are quoted, and
  // other bytes are shown in hex.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "invalid length 2: Base64 text must be a multiple of 4 characters long"},
      {"Zm9vYg=", "invalid length 7: Base64 text must be a multiple of 4 characters long"},
      {"Zm9vY", "invalid length 5: Base64 text must be a multiple of 4 characters long"},
      {"Zh==", "non-zero unused bits in the last symbol 'h' at offset 1"},
      {"Zm9=", "non-zero unused bits in the last symbol '9' at offset 2"},
      {"Zg==Zg==", "invalid padding at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zm=v", "invalid padding at offset 2"},
      {"Zm9 ", "invalid character ' ' at offset 3"},
      {"Zm9\n", "invalid byte 0x0a at offset 3"},
      {"Zm-v", "invalid character '-' at offset 2"},
      {"Zm_v", "invalid character '_' at offset 2"},
      {"Zm9v\xD8\xA7==", "invalid byte 0xd8 at offset 4"},
      {std::string_view("Zm\0v", 4), "invalid byte 0x00 at offset 2"},
  };
  for (const auto& [text, fault] : cases) {
    auto decoded = base64::decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().kind(), talvik::ErrorKind::Decoding) << text;
    EXPECT_EQ(decoded.error().detail(), fault) << text;
  }
}

TEST(Base64, RoundTripsEveryLength) {
  // The fixed seed makes the random data the same on every run.
  std::mt19937 rng(7);
  // Lengths 0 to 70 hit each remainder modulo 3 many times, so all padding forms are covered.
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64::encode(data);
    EXPECT_EQ(text.size(), base64::encoded_length(n));
    auto back = base64::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data);
  }
}

}  // namespace
