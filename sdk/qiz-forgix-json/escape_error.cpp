#include "sdk/qiz-forgix-json/escape_error.hpp"

#include <fmt/format.h>

namespace qiz::forgix::json {

EscapeError EscapeError::expected_surrogate_pair(std::string found) {
  EscapeError error(Kind::ExpectedSurrogatePair);
  error.text_ = std::move(found);
  return error;
}

EscapeError EscapeError::invalid_escape_character(std::string character) {
  EscapeError error(Kind::InvalidEscapeCharacter);
  error.text_ = std::move(character);
  return error;
}

EscapeError EscapeError::invalid_surrogate_pair(std::uint16_t high, std::uint16_t low) {
  EscapeError error(Kind::InvalidSurrogatePair);
  error.high_ = high;
  error.low_ = low;
  return error;
}

EscapeError EscapeError::invalid_unicode_escape(std::string digits) {
  EscapeError error(Kind::InvalidUnicodeEscape);
  error.text_ = std::move(digits);
  return error;
}

std::string EscapeError::message() const {
  switch (kind_) {
    case Kind::ExpectedSurrogatePair:
      return fmt::format("expected a UTF-16 surrogate pair, but got {} as the low word", text_);
    case Kind::InvalidEscapeCharacter:
      return "invalid JSON escape: \\" + text_;
    case Kind::InvalidSurrogatePair:
      return fmt::format("invalid surrogate pair: \\u{:04X}\\u{:04X}", high_, low_);
    case Kind::InvalidUnicodeEscape:
      return "invalid JSON Unicode escape: \\u" + text_;
    case Kind::InvalidUtf8:
      return "invalid UTF-8 codepoint in JSON string";
    case Kind::UnexpectedEndOfString:
      return "unexpected end of string";
  }
  return {};
}

}  // namespace qiz::forgix::json
