/*
 * Standard-alphabet Base64. encode fills whole four-symbol groups from three-byte blocks, then
 * writes a padded tail; decode checks the length and padding, folds each symbol into a 24-bit
 * accumulator, and only then emits the bytes held in the last partial group. Both functions go
 * through the kValue table, which is derived from kAlphabet, so the two cannot disagree on symbol
 * values.
 */
#include "files/base64.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace talvik::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Every byte outside the alphabet maps to kInvalid, and that includes '='. So padding that shows
// up among the data symbols is caught by the same lookup as any other stray byte.
constexpr std::array<std::uint8_t, 256> kValue = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}();

// "'c'" for a printable ASCII character, "byte 0xNN" for anything else.
std::string describe_byte(unsigned char c) {
  char buffer[16];
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(buffer, sizeof buffer, "character '%c'", c);
  } else {
    std::snprintf(buffer, sizeof buffer, "byte 0x%02x", c);
  }
  return buffer;
}

std::unexpected<CoreError> fault_at(std::string what, std::size_t offset) {
  what += " at offset ";
  what += std::to_string(offset);
  return std::unexpected(CoreError::decoding(std::move(what)));
}

}  // namespace

std::size_t encoded_length(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

std::string encode(std::span<const std::uint8_t> bytes) {
  // The buffer is pre-filled with '=' so the tail loop never has to write padding. For example,
  // the two bytes "Ma" give (2+2)/3*4 = 4 characters: three symbols, "TWE", are written and the
  // fourth stays '='.
  std::string out(encoded_length(bytes.size()), '=');
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) out[o++] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) {
    return std::unexpected(CoreError::decoding("invalid length " + std::to_string(n) +
                                               ": Base64 text must be a multiple of 4 characters long"));
  }
  // Padding: "x===" is never valid, "xx==" and "xxx=" only in the last group.
  std::size_t padding = 0;
  // The length is a multiple of 4 here, so n is at least 4 whenever a '=' is read. Only the last
  // one or two characters are treated as padding. Any other '=' falls into the symbol loop and is
  // reported as invalid padding; "x===" fails that way at offset 1.
  if (n > 0 && text[n - 1] == '=') padding = text[n - 2] == '=' ? 2 : 1;
  const std::size_t symbols = n - padding;
  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3 - padding);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t v = kValue[c];
    if (v == kInvalid) {
      if (c == '=') return fault_at("invalid padding", i);
      return fault_at("invalid " + describe_byte(c), i);
    }
    acc = (acc << 6) | v;
    // Groups that end exactly at symbols are full groups. When padding is present, the last two or
    // three symbols stay in acc after the loop.
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  if (padding == 0) return out;
  // The last data symbol must not carry bits beyond the final byte.
  const std::size_t last = symbols - 1;
  // Two symbols carry 12 bits, of which 8 are used, so the low 4 bits of the second must be zero.
  // Three symbols carry 18 bits, of which 16 are used, so the low 2 bits must be zero.
  const std::uint32_t unused_mask = padding == 2 ? 0x0F : 0x03;
  if ((kValue[static_cast<unsigned char>(text[last])] & unused_mask) != 0) {
    return fault_at("non-zero unused bits in the last symbol '" + std::string(1, text[last]) + "'", last);
  }
  if (padding == 2) {
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else {
    // For "TWE=", acc = 19<<12 | 22<<6 | 4 = 79236. Shifting by 10 gives 77 ('M'). Shifting by 2
    // gives 19809, and narrowing to uint8 keeps 0x61 ('a').
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace talvik::base64
