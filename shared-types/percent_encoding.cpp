#include "shared-types/percent_encoding.hpp"

#include "shared-types/hex.hpp"

namespace kelvo::shared_types {

void append_percent_encoded(std::string& out, std::string_view text, const PercentEncodeSet& set) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!set.encodes(byte)) {
      out += c;
      continue;
    }
    out += '%';
    append_hex(out, byte, HexCase::Upper);
  }
}

std::string percent_encode(std::string_view text, const PercentEncodeSet& set) {
  std::string out;
  out.reserve(text.size());
  append_percent_encoded(out, text, set);
  return out;
}

}  // namespace kelvo::shared_types
