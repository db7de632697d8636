#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-json/escape_error.hpp"
#include "sdk/qiz-forgix-error/sdk_error.hpp"

namespace qiz::forgix::json {

// A JSON document could not be read: what went wrong and, for the reader's
// own errors, the byte offset where it did.
class DeserializeError {
 public:
  enum class Kind {
    Custom,
    ExpectedLiteral,
    InvalidEscape,
    InvalidNumber,
    InvalidUtf8,
    UnescapeFailed,
    UnexpectedControlCharacter,
    UnexpectedEos,
    UnexpectedToken,
  };

  static DeserializeError custom(std::string message);
  // `source`: the error that made the document unusable, reached through
  // source() and kept out of the text.
  static DeserializeError custom_source(std::string message, types::BoxError source);
  static DeserializeError expected_literal(std::string literal, std::size_t offset);
  // `character`: the character after the backslash, as UTF-8.
  static DeserializeError invalid_escape(std::string character, std::size_t offset);
  static DeserializeError invalid_number(std::size_t offset);
  static DeserializeError invalid_utf8(std::size_t offset);
  // A consumer could not unescape a string: no offset.
  static DeserializeError unescape_failed(EscapeError cause);
  static DeserializeError unexpected_control_character(std::uint8_t byte, std::size_t offset);
  static DeserializeError unexpected_eos(std::size_t offset);
  // `found`: the offending byte, read as a code point 0-255.
  static DeserializeError unexpected_token(std::uint8_t found, std::string expected, std::size_t offset);

  Kind kind() const { return kind_; }
  std::optional<std::size_t> offset() const { return offset_; }
  const std::optional<EscapeError>& escape_error() const { return escape_error_; }
  const types::SdkError* source() const { return source_.get(); }
  // "Error at offset N: " when the offset is known, then the kind's message.
  std::string to_string() const;

  friend bool operator==(const DeserializeError&, const DeserializeError&) = default;

 private:
  DeserializeError(Kind kind, std::optional<std::size_t> offset) : kind_(kind), offset_(offset) {}
  std::string message() const;

  Kind kind_;
  std::optional<std::size_t> offset_;
  std::string text_;
  std::string expected_;
  std::uint8_t byte_ = 0;
  std::optional<EscapeError> escape_error_;
  types::BoxError source_;
};

}  // namespace qiz::forgix::json
