#include "shim/sha256.hpp"

#include <cstdint>
#include <span>

#include "crypto/bindings/digest.hpp"
#include "shared-types/hex.hpp"

namespace kelvo::shim {

std::string sha256_hex(std::string_view data) {
  namespace digest = crypto::bindings::digest;
  const auto output = digest::digest(
      digest::kSha256, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return shared_types::encode_hex(output.bytes());
}

}  // namespace kelvo::shim
