#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::shared_types {

// Standard base64 (RFC 4648 section 4: "+" and "/"), strictly: "=" padding
// required, no white space, and the unused bits of the last symbol zero, so
// that every byte string has exactly one accepted text. The error names the
// offending offset.
platform::Result<std::string> decode_base64_strict(std::string_view text);

// The same alphabet with "=" padding.
std::string encode_base64(std::string_view bytes);

}  // namespace kelvo::shared_types
