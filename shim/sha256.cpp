#include "shim/sha256.hpp"

#include <cstdint>
#include <span>

#include "crypto/bindings/digest.hpp"

namespace kelvo::shim {

std::string sha256_hex(std::string_view data) {
  namespace digest = crypto::bindings::digest;
  const auto output = digest::digest(
      digest::kSha256, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(output.bytes().size() * 2);
  for (std::uint8_t byte : output.bytes()) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

}  // namespace kelvo::shim
