#include "talvik/text/utf8.hpp"

#include <cstring>
#include <string>

#include "text/bytes.hpp"
#include "text/utf8_escaped.hpp"

namespace talvik::utf8 {

using bytes::skip_ascii;

bool is_ascii(std::string_view s) noexcept { return skip_ascii(s, 0) == s.size(); }

bool is_valid(std::string_view s) noexcept {
  std::size_t i = 0;
  while ((i = skip_ascii(s, i)) < s.size()) {
    const Decoded d = decode(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string to_valid_lossy(std::string bytes) {
  const std::string_view s(bytes);
  std::size_t i = 0;
  // Find the first fault; most inputs have none and are returned as they are.
  while ((i = skip_ascii(s, i)) < s.size()) {
    const Decoded d = decode(s, i);
    if (!d.valid) break;
    i += d.len;
  }
  if (i >= s.size()) return bytes;
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.data(), i);
  while (i < s.size()) {
    const Decoded d = decode(s, i);
    if (d.valid) {
      out.append(s.data() + i, d.len);
    } else {
      append(out, kReplacement);
    }
    i += d.len;
  }
  return out;
}

std::size_t count_code_points(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// ---- fixed-width text --------------------------------------------------------

namespace {

// Writes through a buffer sized for the worst case; `fill` returns the bytes written.
template <class Fill>
void append_bounded(std::string& out, std::size_t max_bytes, Fill fill) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + max_bytes, [&](char* p, std::size_t) noexcept { return old + fill(p + old); });
}

// Batches scan every text before they start, with the interpreter lock held:
// the loop is written so that it vectorizes (a reduction in the unit's own
// type, no early exit), many times faster than a bool reduction.
template <class Unit>
bool any_surrogate(const Unit* u, std::size_t n) noexcept {
  Unit found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    found |= static_cast<Unit>(static_cast<Unit>(u[i] - Unit{0xD800}) < Unit{0x800});
  }
  return found != 0;
}

// The UTF-8 of units without surrogates, written to p; returns its length.
// Below U+0800 every code point takes one or two bytes: both are written
// without a branch and the output advances by the right length. This covers
// all of Arabic and ASCII text, four units at a time.
template <class Unit>
std::size_t encode_units(const Unit* u, std::size_t n, char* p) noexcept {
  char* const start = p;
  std::size_t i = 0;
  while (i < n) {
    if (i + 4 <= n && (u[i] | u[i + 1] | u[i + 2] | u[i + 3]) < 0x800) {
      for (std::size_t k = i; k < i + 4; ++k) {
        const unsigned c = u[k];
        const unsigned two = c >= 0x80;
        p[0] = static_cast<char>(two ? (0xC0 | (c >> 6)) : c);
        p[1] = static_cast<char>(0x80 | (c & 0x3F));
        p += 1 + two;
      }
      i += 4;
      continue;
    }
    p += encode(u[i++], p);
  }
  return static_cast<std::size_t>(p - start);
}

}  // namespace

bool has_surrogate(const CodeUnits& text) noexcept {
  switch (text.width) {
    case 2: return any_surrogate(static_cast<const std::uint16_t*>(text.data), text.length);
    case 4: return any_surrogate(static_cast<const std::uint32_t*>(text.data), text.length);
    default: return false;
  }
}

void append_utf8(std::string& out, const CodeUnits& text) {
  const std::size_t n = text.length;
  switch (text.width) {
    case 1: {
      const auto* u = static_cast<const std::uint8_t*>(text.data);
      append_bounded(out, 2 * n, [&](char* p) noexcept { return encode_units(u, n, p); });
      return;
    }
    case 2: {
      const auto* u = static_cast<const std::uint16_t*>(text.data);
      append_bounded(out, 3 * n, [&](char* p) noexcept { return encode_units(u, n, p); });
      return;
    }
    default: {
      const auto* u = static_cast<const std::uint32_t*>(text.data);
      append_bounded(out, 4 * n, [&](char* p) noexcept { return encode_units(u, n, p); });
      return;
    }
  }
}

namespace {

// The general decoder: any code point, ill-formed subparts as U+FFFD.
WideText to_wide_general(std::string_view s) {
  std::u32string points;
  points.reserve(s.size());
  char32_t widest = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    i += d.len;
    points.push_back(d.cp);
    widest = d.cp > widest ? d.cp : widest;
  }
  WideText out;
  out.length = points.size();
  out.max_class = widest < 0x80 ? 0x7F : widest < 0x100 ? 0xFF : widest < 0x10000 ? 0xFFFF : 0x10FFFF;
  const std::uint8_t width = out.width();
  out.units.resize(points.size() * width);
  for (std::size_t k = 0; k < points.size(); ++k) {
    const char32_t c = points[k];
    if (width == 1) {
      out.units[k] = static_cast<char>(c);
    } else if (width == 2) {
      const auto unit = static_cast<std::uint16_t>(c);
      std::memcpy(out.units.data() + 2 * k, &unit, 2);
    } else {
      const auto unit = static_cast<std::uint32_t>(c);
      std::memcpy(out.units.data() + 4 * k, &unit, 4);
    }
  }
  return out;
}

}  // namespace

WideText to_wide(std::string_view s) {
  WideText out;
  const std::size_t ascii = skip_ascii(s, 0);
  if (ascii == s.size()) {
    out.units.assign(s);
    out.length = s.size();
    return out;
  }
  // One pass into two-byte units for the common case (the whole BMP); a
  // supplementary code point or an ill-formed byte hands over to the general decoder.
  std::size_t length = 0;
  unsigned widest = 0;
  bool general = false;
  out.units.resize_and_overwrite(2 * s.size(), [&](char* buffer, std::size_t) noexcept {
    auto* u = reinterpret_cast<std::uint16_t*>(buffer);
    for (std::size_t k = 0; k < ascii; ++k) u[k] = static_cast<unsigned char>(s[k]);
    std::size_t n = ascii;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + ascii;
    const auto* const end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
    while (p < end) {
      const unsigned b = *p;
      if (b < 0x80) {
        u[n++] = static_cast<std::uint16_t>(b);
        ++p;
      } else if (b - 0xC2U < 30U && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
        const unsigned c = ((b & 0x1F) << 6) | (p[1] & 0x3F);
        u[n++] = static_cast<std::uint16_t>(c);
        widest = c > widest ? c : widest;
        p += 2;
      } else if ((b & 0xF0) == 0xE0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
                 (b != 0xE0 || p[1] >= 0xA0) && (b != 0xED || p[1] < 0xA0)) {
        const unsigned c = ((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        u[n++] = static_cast<std::uint16_t>(c);
        widest = c > widest ? c : widest;
        p += 3;
      } else {
        general = true;
        return std::size_t{0};
      }
    }
    length = n;
    return 2 * n;
  });
  if (general) return to_wide_general(s);
  out.length = length;
  if (widest >= 0x100) {
    out.max_class = 0xFFFF;
    return out;
  }
  // Latin-1 only: narrow to one byte per code point.
  out.max_class = 0xFF;
  std::string narrow(length, '\0');
  for (std::size_t k = 0; k < length; ++k) {
    std::uint16_t unit;
    std::memcpy(&unit, out.units.data() + 2 * k, 2);
    narrow[k] = static_cast<char>(unit);
  }
  out.units = std::move(narrow);
  return out;
}

std::uint32_t or_of(std::span<const char32_t> text) noexcept {
  std::uint32_t bits = 0;
  for (const char32_t c : text) bits |= c;
  return bits;
}

std::uint32_t or_of(std::span<const char16_t> text) noexcept {
  std::uint32_t bits = 0;
  for (const char16_t c : text) bits |= c;
  return bits;
}

void append_code_points(std::u32string& out, std::string_view s, char32_t& max_char) {
  const std::size_t start = out.size();
  // Room for exactly the code points of well-formed text, so a long text does
  // not reserve four bytes per byte of it: its bytes that are not
  // continuation bytes (a count that vectorizes). Only an ill-formed subpart
  // that starts with a continuation byte adds a code point more; room for
  // those is made when one comes.
  std::size_t count = 0;
  for (const char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  grow_uninitialized(out, start + count);
  char32_t* w = out.data() + start;
  std::uint32_t bits = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned b = p[i];
    if (b < 0x80) {
      while (i + 8 <= n && (bytes::load8(s.data() + i) & bytes::kHighBits) == 0) {
        for (std::size_t k = 0; k < 8; ++k) w[k] = p[i + k];
        w += 8;
        i += 8;
      }
      while (i < n && p[i] < 0x80) *w++ = p[i++];
      continue;
    }
    // Two- and three-byte characters (Arabic, the BMP's Private Use Area)
    // inline; the rest through the general decoder.
    char32_t c;
    if (b - 0xC2U < 30U && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      c = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80 &&
               (b != 0xE0 || p[i + 1] >= 0xA0) && (b != 0xED || p[i + 1] < 0xA0)) {
      c = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      i += 3;
    } else {
      if ((b & 0xC0) == 0x80) {  // uncounted: make room for what is left, at most a code point per byte
        const auto written = static_cast<std::size_t>(w - out.data());
        if (written + (n - i) > out.size()) {
          grow_uninitialized(out, written + (n - i));
          w = out.data() + written;
        }
      }
      const Decoded d = decode(s, i);
      c = d.cp;
      i += d.len;
    }
    *w++ = c;
    bits |= c;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  raise_max_char(max_char, bits, false);
}

Decoded EscapedReader::decode_rest(const unsigned char* p, const unsigned char* end) noexcept {
  const Decoded d = decode(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
  return d.valid ? d : Decoded{0xDC00U + p[0], 1, false};
}

void append_escaped(std::u32string& out, std::string_view s) {
  const std::size_t start = out.size();
  grow_uninitialized(out, start + s.size());  // never more code points than bytes
  char32_t* w = out.data() + start;
  for (EscapedReader reader(s); !reader.done();) *w++ = reader.next();
  out.resize(static_cast<std::size_t>(w - out.data()));
}

void append_unescaped(std::string& out, std::u32string_view points) {
  // The exact length first, so that the result holds no spare capacity.
  std::size_t bytes = points.size();
  for (const char32_t c : points) {
    bytes += is_escaped_byte(c) ? 0U : unsigned{c >= 0x80} + unsigned{c >= 0x800} + unsigned{c >= 0x10000};
  }
  append_bounded(out, bytes, [&](char* p) noexcept {
    EscapedWriter writer(p);
    for (const char32_t c : points) writer.put(c);
    return static_cast<std::size_t>(writer.position() - p);
  });
}

}  // namespace talvik::utf8
