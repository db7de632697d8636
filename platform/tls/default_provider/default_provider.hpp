// The crypto library as the TLS client's provider: its suites, groups and
// signature schemes, key exchange, signature verification and randomness.
#pragma once

#include <memory>

#include "platform/tls/provider.hpp"

namespace kelvo::platform::tls {

std::shared_ptr<const CryptoProvider> default_provider();

}  // namespace kelvo::platform::tls
