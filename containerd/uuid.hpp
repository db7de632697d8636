#pragma once

#include <string>

#include "platform/error/error.hpp"

namespace kelvo::containerd {

// A random version-4 UUID from the crypto library's generator, lower-case
// and hyphenated (8-4-4-4-12 hex digits).
platform::Result<std::string> new_uuid_v4();

}  // namespace kelvo::containerd
