// The provider's key exchanges: X25519 and the NIST curves over the
// agreement bindings, and X25519MLKEM768 (ML-KEM-768 first, then X25519).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/tls/provider.hpp"

namespace kelvo::platform::tls {

// A new exchange for the TLS group `group`; an unknown group is refused.
TlsResult<std::unique_ptr<KeyExchange>> start_key_exchange(std::uint16_t group);

}  // namespace kelvo::platform::tls
