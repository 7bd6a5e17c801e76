#pragma once

#include <cstddef>
#include <span>

namespace talvik {

// The spacing and punctuation clean-up that ends every decoding: the eight
// rules and two trims, over code points held one per unit (char32_t, or
// char16_t for a text without code points past U+FFFF). Every rule only
// removes characters, so it works in place: it compacts the text to the
// front and returns the length of what is left.
template <class Char>
[[nodiscard]] std::size_t postprocess(std::span<Char> text) noexcept;

}  // namespace talvik
