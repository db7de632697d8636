#include "sdk/qiz-forgix-json/deserialize_error.hpp"

#include <fmt/format.h>

#include "platform/bytes/utf8.hpp"

namespace qiz::forgix::json {

DeserializeError DeserializeError::custom(std::string message) {
  DeserializeError error(Kind::Custom, std::nullopt);
  error.text_ = std::move(message);
  return error;
}

DeserializeError DeserializeError::custom_source(std::string message, types::BoxError source) {
  DeserializeError error = custom(std::move(message));
  error.source_ = std::move(source);
  return error;
}

DeserializeError DeserializeError::expected_literal(std::string literal, std::size_t offset) {
  DeserializeError error(Kind::ExpectedLiteral, offset);
  error.text_ = std::move(literal);
  return error;
}

DeserializeError DeserializeError::invalid_escape(std::string character, std::size_t offset) {
  DeserializeError error(Kind::InvalidEscape, offset);
  error.text_ = std::move(character);
  return error;
}

DeserializeError DeserializeError::invalid_number(std::size_t offset) { return {Kind::InvalidNumber, offset}; }

DeserializeError DeserializeError::invalid_utf8(std::size_t offset) { return {Kind::InvalidUtf8, offset}; }

DeserializeError DeserializeError::unescape_failed(EscapeError cause) {
  DeserializeError error(Kind::UnescapeFailed, std::nullopt);
  error.escape_error_ = std::move(cause);
  return error;
}

DeserializeError DeserializeError::unexpected_control_character(std::uint8_t byte, std::size_t offset) {
  DeserializeError error(Kind::UnexpectedControlCharacter, offset);
  error.byte_ = byte;
  return error;
}

DeserializeError DeserializeError::unexpected_eos(std::size_t offset) { return {Kind::UnexpectedEos, offset}; }

DeserializeError DeserializeError::unexpected_token(std::uint8_t found, std::string expected, std::size_t offset) {
  DeserializeError error(Kind::UnexpectedToken, offset);
  error.byte_ = found;
  error.expected_ = std::move(expected);
  return error;
}

std::string DeserializeError::message() const {
  switch (kind_) {
    case Kind::Custom:
      return "failed to parse JSON: " + text_;
    case Kind::ExpectedLiteral:
      return "expected literal: " + text_;
    case Kind::InvalidEscape:
      return "invalid JSON escape: \\" + text_;
    case Kind::InvalidNumber:
      return "invalid number";
    case Kind::InvalidUtf8:
      return "invalid UTF-8 codepoint in JSON stream";
    case Kind::UnescapeFailed:
      return "failed to unescape JSON string";
    case Kind::UnexpectedControlCharacter:
      return fmt::format("encountered unescaped control character in string: 0x{:X}", byte_);
    case Kind::UnexpectedEos:
      return "unexpected end of stream";
    case Kind::UnexpectedToken: {
      std::string found;
      kelvo::platform::bytes::append_utf8(found, byte_);
      return fmt::format("unexpected token '{}'. Expected one of {}", found, expected_);
    }
  }
  return {};
}

std::string DeserializeError::to_string() const {
  if (!offset_) return message();
  return fmt::format("Error at offset {}: {}", *offset_, message());
}

}  // namespace qiz::forgix::json
