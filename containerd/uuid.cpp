/*
 * Draws 16 random bytes, overwrites the version and variant bits and writes the rest out as hex; a
 * failing generator gives an error, never a partly random UUID.
 */
#include "containerd/uuid.hpp"

#include <array>
#include <cstdint>

#include "crypto/bindings/rand.hpp"

namespace kelvo::containerd {

platform::Result<std::string> new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::bindings::rand::fill(bytes)) return std::unexpected(platform::Error("generate a random UUID"));
  // The low four bits stay random: 0xab becomes 0x4b, so the third group starts with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give 32 digits and 4 hyphens, the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace kelvo::containerd
