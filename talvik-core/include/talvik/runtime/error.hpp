#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace talvik {

// The kinds of failure, each with its fixed prefix in CoreError::text(). For
// most operations the binding raises the one exception that operation raises,
// with the text as its message; one that fails in ways its callers tell apart
// (the trainer: a file it cannot read, or input it cannot learn from)
// chooses the exception by the kind.
enum class ErrorKind : std::uint8_t {
  Io,
  Json,
  InvalidMorphemeMap,
  Encoding,
  Decoding,
  Crypto,
  Tokenizer,
};

// The step of a map-file tool (one that reads a file, works on the map and
// writes another file) at which it failed. Such a tool's caller reports a
// failure by its step; the errors of every other operation have none.
enum class ToolStep : std::uint8_t {
  None,
  Input,    // the input file could not be read (or, for a container, parsed)
  Content,  // the plain JSON text, decryption or encryption
  Output,   // the output file could not be written
};

// The core's one error type: a kind, the payload's own text and, for a JSON
// reader's fault, where it was found. It is moved, never shared, from the
// failing operation up to the binding.
class CoreError {
 public:
  // An OS error number: "<strerror> (os error N)".
  [[nodiscard]] static CoreError io_errno(int error_number);
  // An I/O failure that carries its own message instead of an error number.
  [[nodiscard]] static CoreError io_message(std::string message);
  // A JSON reader's fault. Lines and columns count from 1 (the column in
  // characters); line 0 means the reader knows no position.
  [[nodiscard]] static CoreError json(std::string message, std::size_t line, std::size_t column);
  [[nodiscard]] static CoreError invalid_morpheme_map() { return {ErrorKind::InvalidMorphemeMap, std::string()}; }
  [[nodiscard]] static CoreError encoding(std::string message) { return {ErrorKind::Encoding, std::move(message)}; }
  [[nodiscard]] static CoreError decoding(std::string message) { return {ErrorKind::Decoding, std::move(message)}; }
  [[nodiscard]] static CoreError crypto(std::string message) { return {ErrorKind::Crypto, std::move(message)}; }
  [[nodiscard]] static CoreError tokenizer(std::string message) { return {ErrorKind::Tokenizer, std::move(message)}; }

  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
  // The payload's own text: for a Json error without its position.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] std::size_t line() const noexcept { return line_; }
  [[nodiscard]] std::size_t column() const noexcept { return column_; }
  // The payload's description, without the kind's prefix: the message, and
  // for a Json error with a position " at line L column C" after it.
  [[nodiscard]] std::string detail() const;
  // What is shown for the error: the kind's fixed prefix followed by the
  // detail, or, where a map-file tool words a failure itself, its own prefix.
  [[nodiscard]] std::string text() const;

  // The same error marked with the map-file tool step that failed; with
  // `prefix` (a string literal) in place of the kind's prefix.
  [[nodiscard]] CoreError at_step(ToolStep step, const char* prefix = nullptr) && noexcept;
  [[nodiscard]] ToolStep step() const noexcept { return step_; }

 private:
  CoreError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  ToolStep step_ = ToolStep::None;
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  const char* prefix_ = nullptr;  // none: the kind's own
};

template <class T>
using Result = std::expected<T, CoreError>;

// The description of an OS error number as the Io kind renders it.
[[nodiscard]] std::string describe_os_error(int error_number);

}  // namespace talvik

// The value of a Result, or, when it holds an error, a return of that error
// (moved out) from the enclosing function, which must return a Result of any
// type. On a Result<void> it is a statement. A return from inside an
// expression leaves the rest of that expression undone, so let it be the only
// work of its expression besides names and constants, and never nest it:
// `auto x = TALVIK_TRY(f());`, `TALVIK_TRY(g());`, `while (TALVIK_TRY(h()))`,
// `return TALVIK_TRY(f()).use();`. (A GNU statement expression, which g++ and
// clang both accept; __extension__ keeps -Wpedantic quiet about it.)
#define TALVIK_TRY(...)                                                                      \
  __extension__({                                                                            \
    auto&& talvik_try_result = (__VA_ARGS__);                                                \
    if (!talvik_try_result) return std::unexpected(std::move(talvik_try_result).error());    \
    *std::move(talvik_try_result);                                                           \
  })
