#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace kelvo::shared_types {

// An unsigned 64-bit decimal: one optional leading "+", then digits only.
// The error is one of "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target type".
std::expected<std::uint64_t, std::string_view> parse_u64(std::string_view text);

}  // namespace kelvo::shared_types
