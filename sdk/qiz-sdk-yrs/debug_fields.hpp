#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::sdk::yrs {

// Builds "Name { a: .., b: .. }" for the package's value types; texts are
// quoted so that a value from the service cannot forge a log line.
class DebugFields {
 public:
  explicit DebugFields(std::string_view type_name) : out_(type_name) { out_ += " { "; }

  DebugFields& raw(std::string_view name, std::string_view rendered) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += rendered;
    return *this;
  }
  DebugFields& text(std::string_view name, const std::string& value) {
    return raw(name, forgix::types::quoted_text(value));
  }
  DebugFields& text(std::string_view name, const std::optional<std::string>& value) {
    return raw(name, value ? "Some(" + forgix::types::quoted_text(*value) + ")" : "None");
  }
  template <class T>
  DebugFields& value(std::string_view name, const T& value) {
    return raw(name, forgix::types::debug_string(value));
  }
  std::string finish() const { return out_ + (first_ ? "}" : " }"); }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace qiz::sdk::yrs
