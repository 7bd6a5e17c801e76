/*
 * Converts arbitrary bytes to text and back, one byte to one character: `spell` appends `char_of`
 * of each byte as UTF-8, and `unspell` decodes each character and maps it back with `byte_of`. The
 * static assertions check chosen points of both mappings at compile time.
 */
#include "text/byte_level.hpp"

#include "talvik/text/utf8.hpp"

namespace talvik::byte_level {

// The tables follow the published rule; these pin its landmarks.
static_assert(char_of(0x00) == 0x100 && char_of(0x20) == 0x120 && char_of(0x7F) == 0x121);
static_assert(char_of(0xA0) == 0x142 && char_of(0xAD) == 0x143 && char_of('A') == U'A' && char_of(0xFF) == 0xFF);
static_assert(byte_of(0x100) == 0x00 && byte_of(0x120) == 0x20 && byte_of(0x121) == 0x7F);
static_assert(byte_of(0x142) == 0xA0 && byte_of(0x143) == 0xAD && byte_of(0x144) == -1);
static_assert(byte_of(U' ') == -1 && byte_of(0xAD) == -1 && byte_of(0xFFFFFFFF) == -1);
static_assert(substitute_byte(0x100) == 0x00 && substitute_byte(0x143) == 0xAD && substitute_byte(0x144) == -1);
static_assert(substitute_byte(U'A') == -1 && substitute_byte(0xFF) == -1 && !is_substitute(0xFF));

std::string spell(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);  // every character takes one or two bytes
  for (const char byte : bytes) utf8::append(out, char_of(static_cast<std::uint8_t>(byte)));
  return out;
}

// Returns nullopt on malformed UTF-8 or on any character `byte_of` rejects, such as a plain space;
// an empty input gives an empty string.
std::optional<std::string> unspell(std::string_view text) {
  std::string out;
  // Each decoded character yields one byte and uses at least one input byte, so the output never
  // outgrows the input.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    const int byte = d.valid ? byte_of(d.cp) : -1;
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    // Advances by the decoded length to reach the next character.
    i += d.len;
  }
  return out;
}

}  // namespace talvik::byte_level
