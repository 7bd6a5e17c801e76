#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The GPT-2 byte-level alphabet: 256 characters, one per byte value, all of
// them printable. The 188 bytes 0x21..0x7E, 0xA1..0xAC and 0xAE..0xFF stand
// for themselves; the other 68, in ascending order (0x00..0x20, 0x7F..0xA0,
// 0xAD), take U+0100, U+0101, ... U+0143. Both directions are constexpr
// tables, so the alphabet costs nothing to set up and is safe to read from
// any thread.
namespace talvik::byte_level {

namespace detail {

[[nodiscard]] constexpr bool stands_for_itself(unsigned byte) noexcept {
  return (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) || (byte >= 0xAE && byte <= 0xFF);
}

inline constexpr char32_t kFirstSubstitute = 0x100;
inline constexpr std::size_t kSubstituteCount = 68;

// kSubstituteByte[c - U+0100]: the byte that substitute c stands for.
inline constexpr std::array<std::uint8_t, kSubstituteCount> kSubstituteByte = [] {
  std::array<std::uint8_t, kSubstituteCount> table{};
  std::size_t n = 0;
  for (unsigned b = 0; b < 256; ++b) {
    if (!stands_for_itself(b)) table[n++] = static_cast<std::uint8_t>(b);
  }
  return table;
}();

inline constexpr std::array<char16_t, 256> kCharOfByte = [] {
  std::array<char16_t, 256> table{};
  char16_t next = kFirstSubstitute;
  for (unsigned b = 0; b < 256; ++b) table[b] = stands_for_itself(b) ? static_cast<char16_t>(b) : next++;
  return table;
}();

}  // namespace detail

// The character that stands for a byte in the GPT-2 byte-level alphabet.
[[nodiscard]] constexpr char32_t char_of(std::uint8_t byte) noexcept { return detail::kCharOfByte[byte]; }

// Whether a character is one of the 68 substitutes, U+0100..U+0143.
[[nodiscard]] constexpr bool is_substitute(char32_t c) noexcept {
  return c - detail::kFirstSubstitute < detail::kSubstituteCount;
}

// The byte a substitute stands for, or -1 for every other character.
[[nodiscard]] constexpr int substitute_byte(char32_t c) noexcept {
  return is_substitute(c) ? detail::kSubstituteByte[c - detail::kFirstSubstitute] : -1;
}

// The byte a character stands for, or -1 when it is not one of the alphabet's 256 characters.
[[nodiscard]] constexpr int byte_of(char32_t c) noexcept {
  if (c < detail::kFirstSubstitute) return detail::stands_for_itself(c) ? static_cast<int>(c) : -1;
  return substitute_byte(c);
}

// The alphabet's spelling of some bytes, as UTF-8: each byte becomes its character.
[[nodiscard]] std::string spell(std::string_view bytes);

// The bytes that a UTF-8 text of alphabet characters spells, or nothing when
// the text holds any other character or is not well-formed UTF-8.
[[nodiscard]] std::optional<std::string> unspell(std::string_view text);

}  // namespace talvik::byte_level
