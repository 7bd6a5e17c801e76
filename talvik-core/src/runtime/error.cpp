/*
 * Builds CoreError values for each error kind and turns them into display text: text() puts a
 * prefix set by at_step or a per-kind label before the message, and only JSON errors carry a line
 * and column.
 */
#include "talvik/runtime/error.hpp"

#include <cstring>
#include <string>

namespace talvik {

std::string describe_os_error(int error_number) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the message, which may or may not be `buffer`.
  const char* message = ::strerror_r(error_number, buffer, sizeof buffer);
  // Falls back when strerror_r gives no pointer, so the result is always "<message> (os error N)".
  std::string out = message != nullptr ? message : "Unknown error";
  out += " (os error ";
  out += std::to_string(error_number);
  out += ')';
  return out;
}

CoreError CoreError::io_errno(int error_number) { return {ErrorKind::Io, describe_os_error(error_number)}; }

CoreError CoreError::io_message(std::string message) { return {ErrorKind::Io, std::move(message)}; }

CoreError CoreError::json(std::string message, std::size_t line, std::size_t column) {
  CoreError error(ErrorKind::Json, std::move(message));
  error.line_ = line;
  // A zero line means no position, so the column is dropped with it.
  error.column_ = line > 0 ? column : 0;
  return error;
}

std::string CoreError::detail() const {
  if (line_ == 0) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

std::string CoreError::text() const {
  // A prefix from at_step replaces the kind label but keeps the position.
  if (prefix_ != nullptr) return prefix_ + detail();
  switch (kind_) {
    case ErrorKind::Io:
      return "IO error: " + message_;
    case ErrorKind::Json:
      return "JSON error: " + detail();
    case ErrorKind::InvalidMorphemeMap:
      return "Invalid morpheme map";
    case ErrorKind::Encoding:
      return "Encoding error: " + message_;
    case ErrorKind::Decoding:
      return "Decoding error: " + message_;
    case ErrorKind::Crypto:
      return "Crypto error: " + message_;
    case ErrorKind::Tokenizer:
      return "Tokenizer error: " + message_;
  }
  // Reached only for a kind value outside the listed cases.
  return detail();
}

// Called on an rvalue; a null prefix keeps any earlier prefix.
CoreError CoreError::at_step(ToolStep step, const char* prefix) && noexcept {
  step_ = step;
  if (prefix != nullptr) prefix_ = prefix;
  return std::move(*this);
}

}  // namespace talvik
