#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qiz::forgix::types {

// `text` in double quotes for a debug rendering, with quotes, backslashes and
// control characters escaped, so that a value from a peer cannot write raw
// terminal controls or a fake line into a log.
inline std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace qiz::forgix::types
