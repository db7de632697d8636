// GnuTLS's certtool, which makes the keys and certificates of the TLS and
// X.509 tests and benchmarks.
#pragma once

#include <string>
#include <vector>

namespace kelvo::platform::tls::testing {

// Runs certtool with `arguments`, its output discarded; throws
// std::runtime_error when it cannot start or fails.
void run_certtool(std::vector<std::string> arguments);

}  // namespace kelvo::platform::tls::testing
