// Failures the crypto library is not expected to produce end the calling
// program with a fixed message instead of returning an error.
#pragma once

#include <string_view>

namespace kelvo::crypto::bindings {

// Prints the message to standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace kelvo::crypto::bindings
