#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/qiz-forgix-json/escape_error.hpp"

namespace qiz::forgix::json {

// The text of a JSON string: borrowed from the input when it held no
// escape, owned otherwise.
class UnescapedText {
 public:
  explicit UnescapedText(std::string_view borrowed) : text_(borrowed) {}
  explicit UnescapedText(std::string owned) : text_(std::move(owned)) {}

  bool borrowed() const { return std::holds_alternative<std::string_view>(text_); }
  std::string_view view() const {
    return borrowed() ? std::get<std::string_view>(text_) : std::string_view(std::get<std::string>(text_));
  }
  std::string into_string() && {
    return borrowed() ? std::string(std::get<std::string_view>(text_)) : std::move(std::get<std::string>(text_));
  }

 private:
  std::variant<std::string_view, std::string> text_;
};

// Resolves the escapes of a JSON string's contents (RFC 8259 section 7).
std::expected<UnescapedText, EscapeError> unescape_string(std::string_view escaped);

}  // namespace qiz::forgix::json
