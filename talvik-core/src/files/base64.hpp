#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvik/runtime/error.hpp"

// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding.
// Encoding always pads; decoding accepts only the canonical text: padding
// present and in place, zero unused bits in the last symbol, and nothing
// outside the alphabet (whitespace included).
namespace talvik::base64 {

[[nodiscard]] std::size_t encoded_length(std::size_t bytes) noexcept;

[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);

// The bytes, or a Decoding error describing the first fault and its offset.
[[nodiscard]] Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace talvik::base64
