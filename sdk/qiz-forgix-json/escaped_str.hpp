#pragma once

#include <expected>
#include <string_view>

#include "sdk/qiz-forgix-json/unescape.hpp"

namespace qiz::forgix::json {

// The bytes between a JSON string's quotes: valid UTF-8, escapes in place,
// borrowed from the document.
class EscapedStr {
 public:
  EscapedStr() = default;
  explicit EscapedStr(std::string_view text) : text_(text) {}

  std::string_view as_escaped_str() const { return text_; }
  std::expected<UnescapedText, EscapeError> to_unescaped() const { return unescape_string(text_); }

  friend bool operator==(const EscapedStr&, const EscapedStr&) = default;

 private:
  std::string_view text_;
};

}  // namespace qiz::forgix::json
