/*
 * Reads and writes JSON text. Reader is a pull parser: a caller peeks at the next value's kind and
 * then reads a string, an unsigned integer or a byte array, or walks a container with begin_object
 * and next_member, or with begin_array and next_element, skipping unwanted values and ending with
 * finish. pos_, depth_ and first_item_ are shared by every read, so each container must be entered
 * before its loop and the loop run until it returns false, which consumes the closing bracket.
 * Line and column are worked out only when an error is built. Writer appends compact or pretty
 * text, keeping one flag per open container that says whether it has items yet, and finish fails
 * if any string written was not valid UTF-8.
 */
#include "files/json.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "talvik/text/utf8.hpp"

namespace talvik::json {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// Only the four JSON whitespace bytes count; a form feed or vertical tab between values is not
// skipped and ends up reported as an unexpected character.
constexpr bool is_whitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a plain run inside a string: the closing quote, an escape,
// a control character, and the lead of a multi-byte sequence (validated).
constexpr std::array<bool, 256> kStringStop = [] {
  // append_string uses the same table to find the bytes it must escape or validate, so the reader
  // and the writer agree on what needs care.
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// -1 for any other byte lets read_hex4 point the error at the exact offending digit.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For example, a max of 255 gives "an integer from 0 to 255".
std::string expected_integer(std::uint64_t max) { return "an integer from 0 to " + std::to_string(max); }

// Messages quote an offending value by its first characters only: a value can
// be of any size, and a message that repeats 100 MB of it helps no one.
constexpr std::size_t kQuotedCharacters = 40;

// The first kQuotedCharacters characters of `s`, cut between whole UTF-8
// sequences (ill-formed bytes count one each).
std::string_view quoted_prefix(std::string_view s) noexcept {
  // For 50 ASCII characters the loop stops with end at 40; a multi-byte lead advances end by the
  // decoded length, so a cut never splits a character.
  std::size_t end = 0;
  for (std::size_t count = 0; end < s.size() && count < kQuotedCharacters; ++count) {
    end += static_cast<unsigned char>(s[end]) < 0x80 ? 1 : utf8::decode(s, end).len;
  }
  return s.substr(0, end);
}

// " (N bytes)" after a quote that was cut short, so the reader knows it was.
void note_cut(std::string& out, std::string_view whole, std::string_view quoted) {
  // Nothing is added when the whole value was quoted; a 100-byte literal cut to 40 gets "... (100
  // bytes)".
  if (quoted.size() == whole.size()) return;
  out += "... (";
  out += std::to_string(whole.size());
  out += " bytes)";
}

// `literal` of a number, cut like any other quoted value.
std::string quoted_number(std::string_view kind, std::string_view literal) {
  // For example, kind "integer" and literal "123" give "integer `123`".
  const std::string_view quoted = quoted_prefix(literal);
  std::string out(kind);
  out += " `";
  out += quoted;
  out += '`';
  note_cut(out, literal, quoted);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

// Positions are worked out only when a fault is reported, so the reading
// itself keeps no line bookkeeping.
CoreError Reader::error_at(std::size_t offset, std::string message) const {
  // Clamping lets unexpected_end point just past the last byte. Columns count characters, not
  // bytes: a continuation byte (10xxxxxx) does not advance the column.
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
  }
  return CoreError::json(std::move(message), line, column);
}

CoreError Reader::unexpected_end(const char* what) const {
  // End-of-text errors point at the line and column just past the last byte.
  return error_at(text_.size(), std::string("EOF while parsing ") + what);
}

void Reader::skip_whitespace() noexcept {
  const std::size_t n = text_.size();
  // After one whitespace byte is consumed, the inner loop jumps eight spaces at a time; memcpy
  // reads the eight bytes without an alignment requirement, and the outer loop consumes any
  // shorter remainder.
  while (pos_ < n && is_whitespace(text_[pos_])) {
    ++pos_;
    // Pretty-printed text indents with runs of spaces: eight at a time.
    constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
    std::uint64_t word;
    while (pos_ + 8 <= n && (std::memcpy(&word, text_.data() + pos_, 8), word == kSpaces)) pos_ += 8;
  }
}

ValueKind Reader::peek() noexcept {
  skip_whitespace();
  // Only the first byte is looked at, so "nul" or "-x" are classed here and rejected later by
  // scan_literal or scan_number. After peek, pos_ is at the value's first byte.
  if (pos_ == text_.size()) return ValueKind::End;
  switch (text_[pos_]) {
    case 'n':
      return ValueKind::Null;
    case 't':
    case 'f':
      return ValueKind::Boolean;
    case '"':
      return ValueKind::String;
    case '[':
      return ValueKind::Array;
    case '{':
      return ValueKind::Object;
    case '-':
      return ValueKind::Number;
    default:
      return is_digit(text_[pos_]) ? ValueKind::Number : ValueKind::Other;
  }
}

// At the opening quote. A string without escapes is returned as a view into
// the text itself; the first escape switches to building it in `scratch`.
Result<std::string_view> Reader::scan_string(std::string& scratch) {
  const std::size_t n = text_.size();
  const std::size_t start = pos_ + 1;
  std::size_t i = start;
  std::size_t run = start;  // start of the bytes not yet copied to scratch
  bool copying = false;
  for (;;) {
    while (i < n && !kStringStop[static_cast<unsigned char>(text_[i])]) ++i;
    // The text ended before the closing quote.
    if (i == n) return std::unexpected(unexpected_end("a string"));
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      pos_ = i + 1;
      // A view without escapes lives as long as the text; one built in scratch lasts only until
      // that scratch is next used. Keys use name_scratch_ and values value_scratch_, which is why
      // a member name stays readable while its value is read.
      if (!copying) return text_.substr(start, i - start);
      scratch.append(text_, run, i - run);
      return std::string_view(scratch);
    }
    // A valid multi-byte sequence stays inside the current plain run and is copied along with it
    // later.
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decode(text_, i);
      if (!d.valid) return std::unexpected(error_at(i, "invalid UTF-8 in string"));
      i += d.len;
      continue;
    }
    if (c < 0x20) {
      return std::unexpected(error_at(i, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // A backslash.
    if (!copying) {
      scratch.clear();
      copying = true;
    }
    scratch.append(text_, run, i - run);
    // A backslash as the very last byte is an unfinished escape.
    if (i + 1 == n) return std::unexpected(unexpected_end("a string"));
    const char e = text_[i + 1];
    char simple = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        simple = e;
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return std::unexpected(error_at(i + 1, "invalid escape"));
    }
    if (simple != 0) {
      scratch += simple;
      i += 2;
      run = i;
      continue;
    }
    // \uXXXX, and a second one for the low half of a surrogate pair.
    const auto read_hex4 = [&](std::size_t at, char32_t& out) -> Result<void> {
      char32_t v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (at + k >= n) return std::unexpected(unexpected_end("a string"));
        const int h = hex_value(text_[at + k]);
        if (h < 0) return std::unexpected(error_at(at + k, "invalid hex digit in \\u escape"));
        v = (v << 4) | static_cast<char32_t>(h);
      }
      out = v;
      return {};
    };
    char32_t cp = 0;
    TALVIK_TRY(read_hex4(i + 2, cp));
    std::size_t next = i + 6;
    // A low half with no high half before it is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_at(i, "lone surrogate in \\u escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The high half must be followed at once by a \u escape of a low half.
      if (next == n || (text_[next] == '\\' && next + 1 == n)) return std::unexpected(unexpected_end("a string"));
      if (text_[next] != '\\' || text_[next + 1] != 'u') {
        return std::unexpected(error_at(i, "lone surrogate in \\u escape"));
      }
      char32_t low = 0;
      TALVIK_TRY(read_hex4(next + 2, low));
      if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(error_at(i, "lone surrogate in \\u escape"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      next += 6;
    }
    utf8::append(scratch, cp);
    i = next;
    run = i;
  }
}

// At '-' or a digit: the JSON number grammar, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
Result<Reader::NumberToken> Reader::scan_number() {
  const std::size_t n = text_.size();
  NumberToken t{pos_, pos_, true, false};
  std::size_t i = pos_;
  const auto digits = [&]() -> Result<void> {
    if (i == n) return std::unexpected(unexpected_end("a number"));
    if (!is_digit(text_[i])) return std::unexpected(error_at(i, "invalid number"));
    while (i < n && is_digit(text_[i])) ++i;
    return {};
  };
  // A leading minus only marks the token; read_uint later decides whether a negative value is
  // acceptable.
  if (text_[i] == '-') {
    t.negative = true;
    ++i;
  }
  // "0" stands alone: "01" is refused at the second digit, while "0.5" and "0e1" go on to the
  // fraction and exponent.
  if (i < n && text_[i] == '0') {
    ++i;
    if (i < n && is_digit(text_[i])) return std::unexpected(error_at(i, "invalid number"));
  } else {
    TALVIK_TRY(digits());
  }
  if (i < n && text_[i] == '.') {
    t.integer = false;
    ++i;
    TALVIK_TRY(digits());
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    t.integer = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    TALVIK_TRY(digits());
  }
  // pos_ moves past the number only on success; on any fault it stays at the number's start.
  t.end = pos_ = i;
  return t;
}

Result<bool> Reader::scan_literal() {
  const char c = text_[pos_];
  // peek has already made sure the byte is 't', 'f' or 'n'.
  const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k >= text_.size()) return std::unexpected(unexpected_end("a value"));
    if (text_[pos_ + k] != word[k]) return std::unexpected(error_at(pos_ + k, "invalid literal"));
  }
  pos_ += word.size();
  // True only for "true"; "false" and "null" both give false, so callers tell them apart by the
  // kind from peek.
  return c == 't';
}

// To quote the offending value, a scalar is scanned and pos_ moves past it; a container is only
// named. A fault inside that scalar is returned instead of the type message.
CoreError Reader::invalid_type(std::string_view expected) {
  const ValueKind kind = peek();
  const std::size_t start = pos_;
  std::string found;
  switch (kind) {
    case ValueKind::End:
      return unexpected_end("a value");
    case ValueKind::Other:
      return error_at(start, "expected value");
    case ValueKind::Null:
    case ValueKind::Boolean: {
      auto b = scan_literal();
      if (!b) return std::move(b.error());
      found = kind == ValueKind::Null ? "null" : *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case ValueKind::Number: {
      auto t = scan_number();
      if (!t) return std::move(t.error());
      // For example, 1.5 read as an integer gives "invalid type: floating point `1.5`, expected an
      // integer from 0 to ...".
      found = quoted_number(t->integer ? "integer" : "floating point", text_.substr(t->begin, t->end - t->begin));
      break;
    }
    case ValueKind::String: {
      auto s = scan_string(value_scratch_);
      if (!s) return std::move(s.error());
      const std::string_view quoted = quoted_prefix(*s);
      found = "string ";
      append_string(found, quoted);
      note_cut(found, *s, quoted);
      break;
    }
    case ValueKind::Array:
      found = "sequence";
      break;
    case ValueKind::Object:
      found = "map";
      break;
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return error_at(start, std::move(message));
}

Result<std::string_view> Reader::read_string(std::string_view expected) {
  if (peek() != ValueKind::String) return std::unexpected(invalid_type(expected));
  return scan_string(value_scratch_);
}

Result<std::uint64_t> Reader::read_uint(std::uint64_t max) {
  if (peek() != ValueKind::Number) return std::unexpected(invalid_type(expected_integer(max)));
  // The common case, a plain integer in range (no sign, no leading zero, at
  // most 19 digits, no fraction or exponent), is read in one pass; anything
  // else takes the full grammar below, which words every fault.
  {
    const std::size_t n = text_.size();
    std::size_t i = pos_;
    std::uint64_t value = 0;
    while (i < n && i - pos_ < 19 && is_digit(text_[i])) value = value * 10 + static_cast<std::uint64_t>(text_[i++] - '0');
    // Plain means at least one digit, no leading zero unless the number is just "0", and the
    // digits not followed by a 20th digit, '.', 'e' or 'E'. A minus fails because no digit was
    // read. "300" with max 255 is plain but out of range, so the full path reports it.
    const bool plain = i > pos_ && (text_[pos_] != '0' || i == pos_ + 1) &&
                       (i == n || (!is_digit(text_[i]) && text_[i] != '.' && text_[i] != 'e' && text_[i] != 'E'));
    if (plain && value <= max) {
      pos_ = i;
      return value;
    }
  }
  const NumberToken t = TALVIK_TRY(scan_number());
  const std::string_view literal = text_.substr(t.begin, t.end - t.begin);
  if (!t.integer) {
    return std::unexpected(error_at(t.begin, "invalid type: " + quoted_number("floating point", literal) +
                                                 ", expected " + expected_integer(max)));
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (std::size_t i = t.begin + (t.negative ? 1 : 0); i < t.end; ++i) {
    const auto d = static_cast<std::uint64_t>(text_[i] - '0');
    // value * 10 + d would pass the 64-bit maximum exactly when value > (max - d) / 10, so the
    // check is made before multiplying.
    if (value > (kU64Max - d) / 10) {
      overflow = true;
      break;
    }
    value = value * 10 + d;
  }
  // "-0" is accepted as 0; every other negative number is out of range.
  if (overflow || value > max || (t.negative && value != 0)) {
    return std::unexpected(error_at(t.begin, "invalid value: " + quoted_number("integer", literal) + ", expected " +
                                                 expected_integer(max)));
  }
  return value;
}

Result<void> Reader::read_byte_array(std::string& out, std::string_view expected) {
  const std::size_t start = pos_;
  // If the fast path gives up after appending some bytes, out is cut back to this size before the
  // general path reads it again.
  const std::size_t kept = out.size();
  skip_whitespace();
  const std::size_t n = text_.size();
  const auto blank = [&](std::size_t& i) {
    while (i < n && is_whitespace(text_[i])) ++i;
  };
  // The plain form: "[", then bytes written without sign, leading zero,
  // fraction or exponent, separated by commas, then "]". Anything else is
  // read again by the general path, which words the fault.
  if (pos_ < n && text_[pos_] == '[' && depth_ < kMaxDepth) {
    std::size_t i = pos_ + 1;
    blank(i);
    bool plain = i < n;
    if (plain && text_[i] != ']') {
      for (;;) {
        const std::size_t begin = i;
        unsigned value = 0;
        while (i < n && i - begin < 3 && is_digit(text_[i])) value = value * 10 + static_cast<unsigned>(text_[i++] - '0');
        // The fast path gives up on no digit, a value over 255, a leading zero, the end of text,
        // or a fourth digit: "256" fails on value and "1000" on the digit that follows.
        if (i == begin || value > 255 || (text_[begin] == '0' && i > begin + 1) || i == n || is_digit(text_[i])) {
          plain = false;
          break;
        }
        out.push_back(static_cast<char>(value));
        blank(i);
        if (i < n && text_[i] == ',') {
          ++i;
          blank(i);
          // After a comma and any whitespace, only another digit keeps the fast path going.
          if (i < n && is_digit(text_[i])) continue;
          plain = false;  // a trailing comma, or no value
          break;
        }
        plain = i < n && text_[i] == ']';
        break;
      }
    }
    if (plain) {
      // depth_ is untouched because the fast path neither enters nor closes through step, so it
      // stays balanced.
      pos_ = i + 1;
      first_item_ = false;  // as closing any container leaves it
      return {};
    }
  }
  pos_ = start;
  out.resize(kept);
  // The general path reads each element with read_uint(0xFF), so a bad byte gets the same wording
  // as any out-of-range integer.
  TALVIK_TRY(begin_array(expected));
  while (TALVIK_TRY(next_element())) {
    const std::uint64_t byte = TALVIK_TRY(read_uint(0xFF));
    out.push_back(static_cast<char>(static_cast<unsigned char>(byte)));
  }
  return {};
}

// The caller has peeked at the bracket; enter consumes it and arms first_item_ so that the first
// item needs no comma.
Result<void> Reader::enter() {
  if (depth_ >= kMaxDepth) return std::unexpected(error_at(pos_, "recursion limit exceeded"));
  ++depth_;
  ++pos_;
  first_item_ = true;
  return {};
}

Result<void> Reader::begin_object(std::string_view expected) {
  if (peek() != ValueKind::Object) return std::unexpected(invalid_type(expected));
  return enter();
}

Result<void> Reader::begin_array(std::string_view expected) {
  if (peek() != ValueKind::Array) return std::unexpected(invalid_type(expected));
  return enter();
}

// Closing a container leaves first_item_ false, which is right for the
// enclosing container: the one just closed was an item of it.
Result<bool> Reader::step(char close, const char* eof_what, const char* separator_fault) {
  skip_whitespace();
  if (pos_ == text_.size()) return std::unexpected(unexpected_end(eof_what));
  // A closing bracket right after the opening one makes an empty container.
  if (text_[pos_] == close) {
    ++pos_;
    --depth_;
    first_item_ = false;
    return false;
  }
  if (first_item_) {
    first_item_ = false;
    return true;
  }
  if (text_[pos_] != ',') return std::unexpected(error_at(pos_, separator_fault));
  ++pos_;
  skip_whitespace();
  if (pos_ == text_.size()) return std::unexpected(unexpected_end(eof_what));
  // "[1,]" and {"a":1,} are refused here.
  if (text_[pos_] == close) return std::unexpected(error_at(pos_, "trailing comma"));
  return true;
}

Result<bool> Reader::next_member(std::string_view& name) {
  auto more = step('}', "an object", "expected `,` or `}`");
  // The end of the object or an error is passed on unchanged.
  if (!more || !*more) return more;
  // The key's first byte is already the next non-whitespace byte, since step skipped whitespace.
  if (text_[pos_] != '"') return std::unexpected(error_at(pos_, "key must be a string"));
  name_offset_ = pos_;
  const std::string_view key = TALVIK_TRY(scan_string(name_scratch_));
  skip_whitespace();
  if (pos_ == text_.size()) return std::unexpected(unexpected_end("an object"));
  if (text_[pos_] != ':') return std::unexpected(error_at(pos_, "expected `:`"));
  ++pos_;
  // name views the text or name_scratch_ and stays valid until the next key is scanned.
  name = key;
  return true;
}

Result<bool> Reader::next_element() { return step(']', "a list", "expected `,` or `]`"); }

Result<void> Reader::skip_value() {
  switch (peek()) {
    case ValueKind::End:
      return std::unexpected(unexpected_end("a value"));
    case ValueKind::Other:
      return std::unexpected(error_at(pos_, "expected value"));
    case ValueKind::Null:
    case ValueKind::Boolean:
      TALVIK_TRY(scan_literal());
      return {};
    case ValueKind::Number:
      TALVIK_TRY(scan_number());
      return {};
    case ValueKind::String:
      TALVIK_TRY(scan_string(value_scratch_));
      return {};
    case ValueKind::Array:
      TALVIK_TRY(enter());
      while (TALVIK_TRY(next_element())) TALVIK_TRY(skip_value());
      return {};
    case ValueKind::Object: {
      TALVIK_TRY(enter());
      std::string_view name;
      while (TALVIK_TRY(next_member(name))) TALVIK_TRY(skip_value());
      return {};
    }
  }
  return {};
}

Result<void> Reader::finish() {
  skip_whitespace();
  // Anything but whitespace after the top-level value is an error.
  if (pos_ != text_.size()) return std::unexpected(error_at(pos_, "trailing characters"));
  return {};
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

bool append_string(std::string& out, std::string_view s) {
  // Bytes of 0x80 and above are copied unchanged but checked: ill-formed UTF-8 is still written,
  // and only the false result reports it. '/' is never escaped.
  static constexpr char kHex[] = "0123456789abcdef";
  bool valid = true;
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kStringStop[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decode(s, i);
      valid = valid && d.valid;
      i += d.len;
      continue;
    }
    out.append(s, run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    // The escaped byte is skipped and the next plain run starts after it.
    run = ++i;
  }
  out.append(s, run, s.size() - run);
  out += '"';
  return valid;
}

void Writer::newline_and_indent() {
  out_ += '\n';
  // Two spaces for each open container.
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
  // A value right after its member name takes no comma or newline; name already placed them.
  if (after_name_) {
    after_name_ = false;
    return;
  }
  // A top-level value needs no separator.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (layout_ == Layout::Pretty) newline_and_indent();
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

void Writer::close(char bracket) {
  // An empty container closes straight away, so it reads "[]" or "{}" even in pretty layout; a
  // close with nothing open still appends the bracket.
  const bool had_items = !has_items_.empty() && has_items_.back();
  if (!has_items_.empty()) has_items_.pop_back();
  if (had_items && layout_ == Layout::Pretty) newline_and_indent();
  out_ += bracket;
}

void Writer::name(std::string_view member_name) {
  before_value();
  if (!append_string(out_, member_name)) failed_ = true;
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_name_ = true;
}

void Writer::string(std::string_view value) {
  before_value();
  if (!append_string(out_, value)) failed_ = true;
}

void Writer::number(std::uint64_t value) {
  before_value();
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  // The largest 64-bit value has 20 digits, which fits the 24-byte buffer.
  out_.append(buffer, r.ptr);
}

Result<std::string> Writer::finish() && {
  // The error carries line and column 0, since output has no source position.
  if (failed_) return std::unexpected(CoreError::json("string is not valid UTF-8", 0, 0));
  return std::move(out_);
}

}  // namespace talvik::json
