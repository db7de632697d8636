#include "sdk/qiz-zentag/http_request/percent_encoding.hpp"

#include "shared-types/hex.hpp"

namespace qiz::zentag::http_request {

void append_percent_encoded(std::string& out, std::string_view text, const EncodeSet& set) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!set.encodes(byte)) {
      out += c;
      continue;
    }
    out += '%';
    kelvo::shared_types::append_hex(out, byte, kelvo::shared_types::HexCase::Upper);
  }
}

std::string percent_encode(std::string_view text, const EncodeSet& set) {
  std::string out;
  out.reserve(text.size());
  append_percent_encoded(out, text, set);
  return out;
}

}  // namespace qiz::zentag::http_request
