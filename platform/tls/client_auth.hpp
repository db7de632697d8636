// The client's own certificate: which signature scheme its key answers a
// CertificateRequest with, and the signature.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/bindings/signing.hpp"
#include "platform/tls/alert.hpp"

namespace kelvo::platform::tls {

// The scheme `key` signs with among the server's `offered`: RSA keys by the
// bindings' preference (never PKCS#1 in TLS 1.3), the others by the one
// scheme of their key. None when nothing fits.
std::optional<std::uint16_t> choose_client_scheme(const crypto::bindings::SigningKey& key,
                                                  std::span<const std::uint16_t> offered, bool tls13);

// A TLS 1.2 request's certificate types take the key: rsa_sign for RSA,
// ecdsa_sign for ECDSA and EdDSA (RFC 8422, section 5.5).
bool certificate_type_fits(const crypto::bindings::SigningKey& key, std::span<const std::uint8_t> types);

TlsResult<std::vector<std::uint8_t>> sign_handshake(const crypto::bindings::SigningKey& key, std::uint16_t scheme,
                                                    std::span<const std::uint8_t> message);

}  // namespace kelvo::platform::tls
