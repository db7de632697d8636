#pragma once

#include <map>
#include <optional>
#include <string>

namespace qiz::forgix::types {

// What a service said about an error: its code, message and extra facts
// (such as the request id) under fixed keys.
struct ErrorMetadata {
  std::optional<std::string> code{};
  std::optional<std::string> message{};
  std::optional<std::map<std::string, std::string>> extras{};

  // Error { code: "..", message: "..", <key>: ".." } with absent fields left out.
  std::string to_string() const;

  friend bool operator==(const ErrorMetadata&, const ErrorMetadata&) = default;
};

// ErrorMetadata { code: Some(".."), message: None, extras: None }
std::string debug_text(const ErrorMetadata& metadata);

}  // namespace qiz::forgix::types
