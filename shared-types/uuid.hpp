#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/error/error.hpp"

namespace kelvo::shared_types {

// A UUID's 16 bytes in the order its text shows them.
using UuidBytes = std::array<std::uint8_t, 16>;

// A random version-4 UUID (RFC 4122) from the kernel's random source.
platform::Result<UuidBytes> random_uuid_v4();

// The lower-case hyphenated form: 8-4-4-4-12 hexadecimal digits.
std::string uuid_text(const UuidBytes& bytes);

// A random version-4 UUID in its text form.
platform::Result<std::string> new_uuid_v4();

}  // namespace kelvo::shared_types
