// A certificate chain and the private key of its end entity, as PEM files
// give them: a client's identity.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bindings/signing.hpp"
#include "platform/error/error.hpp"

namespace kelvo::platform::tls::x509 {

struct CertifiedKey {
  std::vector<std::vector<std::uint8_t>> chain;  // DER, end entity first
  std::shared_ptr<const crypto::bindings::SigningKey> key;
};

// The CERTIFICATE blocks of `certificates` and the first private key block
// of `key`: "RSA PRIVATE KEY" (PKCS#1), "EC PRIVATE KEY" (SEC1) or "PRIVATE
// KEY" (PKCS#8). Refused when either holds none, when the key does not
// parse, or when it is not the key the end entity certifies. Errors never
// quote the key; its decoded bytes are wiped.
Result<CertifiedKey> load_certified_key(std::string_view certificates, std::span<const std::uint8_t> key);

}  // namespace kelvo::platform::tls::x509
