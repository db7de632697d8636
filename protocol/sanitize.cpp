/*
 * Replaces control characters and invalid UTF-8 in a text, one decoded character at a time.
 */
#include "protocol/sanitize.hpp"

#include "shared-types/unicode.hpp"

namespace kelvo::protocol {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string sanitize_control_chars(std::string_view text) {
  std::string out;
  // A replacement takes three bytes, so the result can outgrow this estimate.
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = shared_types::decode_utf8(text);
    if (!c.valid || is_control(c.code_point)) {
      out += kReplacement;
    } else {
      out.append(text.substr(0, c.size));
    }
    // The loop ends only because an invalid sequence also has a size of at least 1.
    text.remove_prefix(c.size);
  }
  return out;
}

}  // namespace kelvo::protocol
