#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "talvik/text/utf8.hpp"

// Private to the core: UTF-8 as the text kernels read and write it.
namespace talvik::utf8 {

// The UTF-8 entry points of the kernels decode each byte of an ill-formed
// subpart to the lone surrogate U+DC80..U+DCFF (the escape of Python's
// "surrogateescape"). No text rule matches a surrogate, so a kernel carries
// them through as they are, and encoding gives back the bytes they stood for:
// ill-formed input survives a kernel unchanged. Well-formed UTF-8 never
// decodes to a surrogate, so the escape is unambiguous.

[[nodiscard]] constexpr bool is_escaped_byte(char32_t c) noexcept { return (c & 0xFFFFFF80U) == 0xDC80U; }

// Reads the code points of UTF-8 one at a time, ill-formed bytes escaped. (A
// maximal ill-formed subpart escapes byte by byte: each byte after its first
// is a continuation byte that no sequence starts with.)
class EscapedReader {
 public:
  explicit EscapedReader(std::string_view utf8) noexcept
      : p_(reinterpret_cast<const unsigned char*>(utf8.data())), end_(p_ + utf8.size()) {}

  [[nodiscard]] bool done() const noexcept { return p_ == end_; }

  // Only when !done().
  [[nodiscard]] char32_t next() noexcept {
    const unsigned b = p_[0];
    if (b < 0x80) {
      ++p_;
      return b;
    }
    // Two-byte sequences (Arabic, Latin-1) without the general decoder.
    if (b - 0xC2U < 30U && end_ - p_ >= 2 && (p_[1] & 0xC0) == 0x80) {
      const char32_t c = ((b & 0x1F) << 6) | (p_[1] & 0x3FU);
      p_ += 2;
      return c;
    }
    const Decoded d = decode_rest(p_, end_);
    p_ += d.len;
    return d.cp;
  }

 private:
  // Any sequence, an escape with length 1 for an ill-formed byte. Out of line
  // and given no pointer to the reader, so the loops a reader drives keep its
  // position in registers.
  [[nodiscard]] static Decoded decode_rest(const unsigned char* p, const unsigned char* end) noexcept;

  const unsigned char* p_;
  const unsigned char* end_;
};

// Writes code points as UTF-8 to a buffer the caller has sized, escaped bytes
// as the bytes they stand for (any other surrogate as its three-byte form).
class EscapedWriter {
 public:
  explicit EscapedWriter(char* out) noexcept : p_(out) {}

  void put(char32_t c) noexcept {
    if (c < 0x80) {
      *p_++ = static_cast<char>(c);
    } else if (c < 0x800) {
      p_[0] = static_cast<char>(0xC0 | (c >> 6));
      p_[1] = static_cast<char>(0x80 | (c & 0x3F));
      p_ += 2;
    } else if (is_escaped_byte(c)) {
      *p_++ = static_cast<char>(c & 0xFF);
    } else {
      p_ += encode(c, p_);
    }
  }

  // put(c) when keep is 1, nothing when it is 0, for c below U+0800 and
  // without a branch: two bytes are always stored, so the buffer needs one
  // byte to spare behind the text.
  void put_if(char32_t c, unsigned keep) noexcept {
    const unsigned two = c >= 0x80;
    p_[0] = static_cast<char>(two ? 0xC0 | (c >> 6) : c);
    p_[1] = static_cast<char>(0x80 | (c & 0x3F));
    p_ += keep * (1 + two);
  }

  [[nodiscard]] char* position() const noexcept { return p_; }

 private:
  char* p_;
};

// Appends the code points of UTF-8, ill-formed bytes escaped.
void append_escaped(std::u32string& out, std::string_view utf8);

// Appends the UTF-8 form of code points, escaped bytes as the bytes they
// stand for (any other surrogate as its three-byte form).
void append_unescaped(std::string& out, std::u32string_view points);

}  // namespace talvik::utf8
