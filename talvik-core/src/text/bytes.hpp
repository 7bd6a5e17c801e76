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

}  // namespace talvik::bytes
