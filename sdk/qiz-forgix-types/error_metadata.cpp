/*
 * Renders error metadata in two forms: a short one that leaves absent fields out, and a debug one
 * that shows absence as None.
 */
#include "sdk/qiz-forgix-types/error_metadata.hpp"

#include <vector>

#include <fmt/format.h>

#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::types {
namespace {

std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted_text(*text) + ")" : "None";
}

}  // namespace

std::string ErrorMetadata::to_string() const {
  std::vector<std::string> fields;
  if (code) fields.push_back("code: " + quoted_text(*code));
  if (message) fields.push_back("message: " + quoted_text(*message));
  if (extras) {
    // Values are quoted and escaped, but keys are written as they are.
    for (const auto& [key, value] : *extras) fields.push_back(key + ": " + quoted_text(value));
  }
  // Also reached when extras is present but empty; debug_text tells that apart, as Some({})
  // against None.
  if (fields.empty()) return "Error";
  return fmt::format("Error {{ {} }}", fmt::join(fields, ", "));
}

std::string debug_text(const ErrorMetadata& metadata) {
  std::string extras = "None";
  if (metadata.extras) {
    std::vector<std::string> parts;
    for (const auto& [key, value] : *metadata.extras) parts.push_back(quoted_text(key) + ": " + quoted_text(value));
    // The doubled braces are literal ones: a single entry id with value 7 gives Some({"id": "7"}).
    extras = fmt::format("Some({{{}}})", fmt::join(parts, ", "));
  }
  return fmt::format("ErrorMetadata {{ code: {}, message: {}, extras: {} }}", optional_text(metadata.code),
                     optional_text(metadata.message), extras);
}

}  // namespace qiz::forgix::types
