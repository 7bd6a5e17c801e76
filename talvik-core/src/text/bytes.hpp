#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Private to the core: the word-at-a-time byte tricks that the text kernels
// share. Words are loaded with memcpy (no alignment demands) in native order.
namespace talvik::bytes {

// 0x01 and 0x80 in every byte of a word.
inline constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

[[nodiscard]] inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

[[nodiscard]] constexpr unsigned byte_at(const char* p, std::size_t i) noexcept {
  return static_cast<unsigned char>(p[i]);
}

// Whether some byte of an all-ASCII word is below n (n <= 128). Exact for
// existence, which is all the callers ask.
[[nodiscard]] constexpr bool has_byte_below(std::uint64_t word, unsigned n) noexcept {
  return ((word - kEachByte * n) & ~word & kHighBits) != 0;
}

[[nodiscard]] constexpr bool has_byte_equal(std::uint64_t word, unsigned value) noexcept {
  return has_byte_below(word ^ (kEachByte * value), 1);
}

// Index of the first non-ASCII byte at or after i (s.size() when none),
// eight bytes at a time.
[[nodiscard]] inline std::size_t skip_ascii(std::string_view s, std::size_t i) noexcept {
  while (i + 8 <= s.size() && (load8(s.data() + i) & kHighBits) == 0) i += 8;
  while (i < s.size() && byte_at(s.data(), i) < 0x80) ++i;
  return i;
}

// A cheap hash of a byte string, eight bytes at a time, for the open-addressing
// tables that intern texts.
[[nodiscard]] inline std::uint64_t hash(std::string_view text) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    h = (h ^ load8(text.data() + i)) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, text.data() + i, text.size() - i);
  h = (h ^ tail) * 0x94D049BB133111EBULL;
  return h ^ (h >> 29);
}

}  // namespace talvik::bytes
