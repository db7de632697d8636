#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::shared_types {

// An unsigned 64-bit decimal: one optional leading "+", then digits only.
// The error's message is one of "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target type".
platform::Result<std::uint64_t> parse_u64(std::string_view text);

// A signed 64-bit decimal: one optional leading "+" or "-", then digits only
// (a lone sign is no number). The errors are parse_u64's, and "number too
// small to fit in target type" below the range.
platform::Result<std::int64_t> parse_i64(std::string_view text);

}  // namespace kelvo::shared_types
