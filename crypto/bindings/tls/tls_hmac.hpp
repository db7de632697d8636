// The TLS client's HMAC (Finished values) and the constant-time comparison
// its checks use.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/bindings/hmac.hpp"

namespace kelvo::crypto::bindings::tls_hmac {

// One tag under a key of at most 64 bytes; the key is released afterwards.
HmacTag sign(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t> message);

// Equal lengths and bytes, in time that depends only on the lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace kelvo::crypto::bindings::tls_hmac
