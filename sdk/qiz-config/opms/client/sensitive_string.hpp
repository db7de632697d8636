#pragma once

#include <string>

namespace qiz::config::opms::client {

// Text read from the metadata service (a token, role credentials): the value
// is the caller's, its debug form never shows it.
class SensitiveString {
 public:
  explicit SensitiveString(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }
  std::string into_value() && { return std::move(value_); }

  friend bool operator==(const SensitiveString&, const SensitiveString&) = default;
  friend std::string debug_text(const SensitiveString&) { return "SensitiveString(\"** redacted **\")"; }

 private:
  std::string value_;
};

}  // namespace qiz::config::opms::client
