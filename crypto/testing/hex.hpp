#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared-types/hex.hpp"

namespace kelvo::crypto::testing {

using Bytes = std::vector<std::uint8_t>;

// Strict: an even number of hexadecimal digits, nothing else; empty is fine.
std::expected<Bytes, std::string> decode_hex(std::string_view text);

using shared_types::encode_hex;

// decode_hex for literals in tests; aborts the test program on bad text.
Bytes hex(std::string_view text);

}  // namespace kelvo::crypto::testing
