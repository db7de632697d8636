#include "shared-types/quoted.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "shared-types/unicode.hpp"

namespace kelvo::shared_types {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_escaped(std::string& out, std::string_view text, char quote) {
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text);
    if (!c.valid) {
      for (char byte : text.substr(0, c.size)) fmt::format_to(std::back_inserter(out), "\\x{:02X}", std::uint8_t(byte));
    } else if (c.code_point == U'\0') {
      out += "\\0";
    } else if (c.code_point == U'\t') {
      out += "\\t";
    } else if (c.code_point == U'\r') {
      out += "\\r";
    } else if (c.code_point == U'\n') {
      out += "\\n";
    } else if (c.code_point == U'\\' || c.code_point == char32_t(quote)) {
      out += '\\';
      out += char(c.code_point);
    } else if (is_control(c.code_point) || (c.code_point != U' ' && is_white_space(c.code_point))) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", std::uint32_t(c.code_point));
    } else {
      out.append(text.substr(0, c.size));
    }
    text.remove_prefix(c.size);
  }
}

std::string quote_with(std::string_view text, char quote) {
  std::string out(1, quote);
  append_escaped(out, text, quote);
  out += quote;
  return out;
}

}  // namespace

std::string quoted(std::string_view text) { return quote_with(text, '"'); }

std::string char_quoted(std::string_view character) { return quote_with(character, '\''); }

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text, '"');
  return out;
}

}  // namespace kelvo::shared_types
