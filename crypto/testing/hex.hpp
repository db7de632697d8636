#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::crypto::testing {

using Bytes = std::vector<std::uint8_t>;

// Strict: an even number of hexadecimal digits, nothing else; empty is fine.
std::expected<Bytes, std::string> decode_hex(std::string_view text);

// Lower-case digits.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// decode_hex for literals in tests; aborts the test program on bad text.
Bytes hex(std::string_view text);

}  // namespace kelvo::crypto::testing
