/*
 * Renders status codes and whole statuses as readable text. debug_text() joins the code's name,
 * the quoted message and, if there are details, their number but not their contents.
 */
#include "platform/ttrpc/status.hpp"

#include <array>

#include <fmt/format.h>

namespace kelvo::platform::ttrpc {

namespace {

// Indexed by the code's value, so the order must follow Code: entry 5 is NOT_FOUND.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",        "CANCELLED",         "UNKNOWN",      "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
    "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",     "UNAVAILABLE",      "DATA_LOSS",         "UNAUTHENTICATED",
};

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Unsigned, because bytes from 0x80 up, as in UTF-8 text, could otherwise be negative and count
  // as below 0x20; they pass unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Fixed at three digits, so a digit that follows in the text stays apart from the
          // escape: 0x01 gives \001.
          out += fmt::format("\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string code_name(std::int32_t code) {
  if (code >= 0 && static_cast<std::size_t>(code) < kCodeNames.size()) return std::string(kCodeNames[code]);
  return std::to_string(code);
}

std::string Status::debug_text() const {
  std::string text = fmt::format("code: {} message: {}", code_name(code), escaped(message));
  if (!details.empty()) text += fmt::format(" details: <{} entries>", details.size());
  return text;
}

}  // namespace kelvo::platform::ttrpc
