#include "crypto/testing/hex.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelvo::crypto::testing {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::expected<Bytes, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected("odd number of hex digits");
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(text[i]);
    const int low = digit_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::unexpected("not a hex digit at offset " + std::to_string(high < 0 ? i : i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

Bytes hex(std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) {
    std::fprintf(stderr, "bad hex literal \"%.*s\": %s\n", static_cast<int>(text.size()), text.data(),
                 bytes.error().c_str());
    std::abort();
  }
  return *std::move(bytes);
}

}  // namespace kelvo::crypto::testing
