#pragma once

#include <cstdint>
#include <string>

namespace qiz::forgix::json {

// Why an escaped JSON string could not be turned into text.
class EscapeError {
 public:
  enum class Kind {
    ExpectedSurrogatePair,
    InvalidEscapeCharacter,
    InvalidSurrogatePair,
    InvalidUnicodeEscape,
    InvalidUtf8,
    UnexpectedEndOfString,
  };

  // `found`: the six characters where the low half of the pair should be.
  static EscapeError expected_surrogate_pair(std::string found);
  // `character`: the character after the backslash, as UTF-8.
  static EscapeError invalid_escape_character(std::string character);
  static EscapeError invalid_surrogate_pair(std::uint16_t high, std::uint16_t low);
  // `digits`: the four characters after "\u".
  static EscapeError invalid_unicode_escape(std::string digits);
  static EscapeError invalid_utf8() { return EscapeError(Kind::InvalidUtf8); }
  static EscapeError unexpected_end_of_string() { return EscapeError(Kind::UnexpectedEndOfString); }

  Kind kind() const { return kind_; }
  std::string message() const;

  friend bool operator==(const EscapeError&, const EscapeError&) = default;

 private:
  explicit EscapeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::uint16_t high_ = 0;
  std::uint16_t low_ = 0;
};

}  // namespace qiz::forgix::json
