#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "talvik/runtime/error.hpp"

// JSON text: a pull reader that reports every fault with its line and column,
// and a writer with a compact and a two-space pretty layout. Both work on UTF-8.
//
// The reader is driven by the code that knows the expected shape (a morpheme
// map, a container record, a tokenizer file), so it never builds a tree: it
// hands out strings and integers as it meets them, and the caller words its
// own faults ("missing field `x`") at positions the reader gives.
namespace talvik::json {

// Containers nest at most this deep; a deeper text is refused rather than
// being allowed to exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

enum class ValueKind : std::uint8_t {
  Null,
  Boolean,
  Number,
  String,
  Array,
  Object,
  End,    // no value: the text ends here
  Other,  // no value can start with the next character
};

// Upper bounds for read_uint with the matching wording of the "expected" part.
inline constexpr std::uint64_t kU32Max = 0xFFFFFFFFULL;
inline constexpr std::uint64_t kU64Max = 0xFFFFFFFFFFFFFFFFULL;

class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : text_(text) {}
  // The reader keeps a view, so the text must outlive it: no temporaries.
  template <class T>
    requires std::is_same_v<T, std::string>
  explicit Reader(T&&) = delete;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the value at the next non-whitespace character (nothing consumed).
  [[nodiscard]] ValueKind peek() noexcept;

  // A string value, escapes decoded. The view stays valid until the next
  // read_string. Another kind of value is "invalid type: ..., expected <expected>".
  [[nodiscard]] Result<std::string_view> read_string(std::string_view expected);
  // An integer in [0, max]. A negative or larger integer is "invalid value:
  // integer `n`, expected an integer from 0 to <max>"; a fraction or exponent
  // makes a floating point value, which is an invalid type.
  [[nodiscard]] Result<std::uint64_t> read_uint(std::uint64_t max);

  // Containers. begin_* consumes the opening bracket (or reports an invalid
  // type, naming `expected`). next_member/next_element step to the next item
  // and return false once they have consumed the closing bracket. The member
  // name stays valid until the next call of next_member.
  [[nodiscard]] Result<void> begin_object(std::string_view expected);
  [[nodiscard]] Result<bool> next_member(std::string_view& name);
  [[nodiscard]] Result<void> begin_array(std::string_view expected);
  [[nodiscard]] Result<bool> next_element();

  // An array of integers from 0 to 255, appended to `out` as bytes. The same
  // as begin_array(expected) and read_uint(255) per element, faults included;
  // a plain array is read in one tight pass.
  [[nodiscard]] Result<void> read_byte_array(std::string& out, std::string_view expected);

  // An object read as a record of named fields (at most 64): field(i) reads
  // the value of fields[i]; members with other names are skipped. A field
  // given twice is "duplicate field `x`" at its name, a missing one "missing
  // field `x`" at the closing brace.
  template <class Field>
  [[nodiscard]] Result<void> read_record(std::span<const std::string_view> fields, std::string_view expected,
                                         Field&& field);
  // An array of exactly `count` elements, element(i) reading each. Another
  // length is "invalid length N, expected <length_expected>", at the closing
  // bracket when short, at the first extra element when long.
  template <class Element>
  [[nodiscard]] Result<void> read_tuple(std::size_t count, std::string_view expected, std::string_view length_expected,
                                        Element&& element);

  // A record that may also be written as an array of its fields in order:
  // an object is read by read_record, an array by read_tuple with one element
  // per field (another length is "invalid length N, expected
  // <array_expected>"), any other value is an invalid type naming `expected`.
  template <class Field>
  [[nodiscard]] Result<void> read_struct(std::span<const std::string_view> fields, std::string_view expected,
                                         std::string_view array_expected, Field&& field);

  // Reads and discards one value of any kind (depth-limited like the rest).
  [[nodiscard]] Result<void> skip_value();
  // After the top-level value: only whitespace may follow ("trailing characters").
  [[nodiscard]] Result<void> finish();

  // For faults the caller finds: byte offsets of the reader's position (right
  // after peek(), the start of the next value) and of the opening quote of the
  // last member name, and a Json error at any offset. Every fault of the
  // reader is a Json error with its position: line and column count from 1,
  // the column in characters, not bytes.
  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
  [[nodiscard]] std::size_t name_offset() const noexcept { return name_offset_; }
  [[nodiscard]] CoreError error_at(std::size_t offset, std::string message) const;
  // "invalid type: <the next value>, expected <expected>", at that value. A
  // malformed value gives its own syntax fault instead.
  [[nodiscard]] CoreError invalid_type(std::string_view expected);

 private:
  struct NumberToken {
    std::size_t begin;
    std::size_t end;
    bool integer;  // no fraction and no exponent
    bool negative;
  };

  void skip_whitespace() noexcept;
  [[nodiscard]] Result<std::string_view> scan_string(std::string& scratch);
  [[nodiscard]] Result<NumberToken> scan_number();
  [[nodiscard]] Result<bool> scan_literal();  // true, false or null (false for null)
  [[nodiscard]] CoreError unexpected_end(const char* what) const;
  [[nodiscard]] Result<void> enter();  // at an opening bracket
  [[nodiscard]] Result<bool> step(char close, const char* eof_what, const char* separator_fault);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t name_offset_ = 0;
  bool first_item_ = false;  // the container just opened has no item yet
  std::string name_scratch_;
  std::string value_scratch_;
};

template <class Field>
Result<void> Reader::read_record(std::span<const std::string_view> fields, std::string_view expected, Field&& field) {
  TALVIK_TRY(begin_object(expected));
  std::uint64_t seen = 0;
  std::string_view name;
  while (TALVIK_TRY(next_member(name))) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index] != name) ++index;
    if (index == fields.size()) {
      TALVIK_TRY(skip_value());
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return std::unexpected(error_at(name_offset(), "duplicate field `" + std::string(name) + "`"));
    seen |= bit;
    TALVIK_TRY(field(index));
  }
  const std::size_t closing_brace = offset() - 1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if ((seen & (std::uint64_t{1} << i)) == 0) {
      return std::unexpected(error_at(closing_brace, "missing field `" + std::string(fields[i]) + "`"));
    }
  }
  return {};
}

template <class Element>
Result<void> Reader::read_tuple(std::size_t count, std::string_view expected, std::string_view length_expected,
                                Element&& element) {
  const auto wrong_length = [&](std::size_t length) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(length_expected);
  };
  TALVIK_TRY(begin_array(expected));
  for (std::size_t i = 0; i < count; ++i) {
    if (!TALVIK_TRY(next_element())) return std::unexpected(error_at(offset() - 1, wrong_length(i)));
    TALVIK_TRY(element(i));
  }
  if (!TALVIK_TRY(next_element())) return {};
  // Count the surplus so that the message can say how long the array really is.
  const std::size_t first_extra = offset();
  std::size_t length = count;
  do {
    TALVIK_TRY(skip_value());
    ++length;
  } while (TALVIK_TRY(next_element()));
  return std::unexpected(error_at(first_extra, wrong_length(length)));
}

template <class Field>
Result<void> Reader::read_struct(std::span<const std::string_view> fields, std::string_view expected,
                                 std::string_view array_expected, Field&& field) {
  switch (peek()) {
    case ValueKind::Object:
      return read_record(fields, expected, field);
    case ValueKind::Array:
      return read_tuple(fields.size(), expected, array_expected, field);
    default:
      return std::unexpected(invalid_type(expected));
  }
}

// Appends `s` as a JSON string literal with minimal escaping: quotation mark
// and backslash escaped, \b \t \n \f \r, other controls as \u00xx (lower-case
// hex); everything else, the solidus, U+007F and non-ASCII included, raw.
// Returns false (after appending) if `s` is not well-formed UTF-8.
bool append_string(std::string& out, std::string_view s);

// Streaming writer. Compact writes no whitespace at all; Pretty puts every
// member and element on its own line, indented two spaces per level, writes
// ": " after member names and "{}" / "[]" for empty containers, and ends
// right after the closing bracket of the top-level value.
class Writer {
 public:
  enum class Layout : std::uint8_t { Compact, Pretty };

  explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}

  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void name(std::string_view member_name);
  void string(std::string_view value);
  void number(std::uint64_t value);

  // The text, or a Json error without a position for the first fault (a
  // string that is not UTF-8).
  [[nodiscard]] Result<std::string> finish() &&;

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_and_indent();

  Layout layout_;
  bool after_name_ = false;
  bool failed_ = false;
  std::vector<bool> has_items_;  // one per open container
  std::string out_;
};

}  // namespace talvik::json
