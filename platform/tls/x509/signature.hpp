#pragma once

#include <expected>
#include <functional>

#include "platform/tls/x509/certificate.hpp"

namespace kelvo::platform::tls::x509 {

// What one signature check is given: the algorithm the signed certificate
// names, the issuer's key and its SubjectPublicKeyInfo, the signed bytes and
// the signature. True when the signature verifies.
struct SignedData {
  SignatureAlgorithm algorithm;
  KeyType key_type;
  Bytes spki;
  Bytes message;
  Bytes signature;
};
using SignatureCheck = std::function<bool(const SignedData&)>;

// Checks `subject`'s signature with `issuer`'s key, after refusing what no
// verification record serves: unsupported algorithms and keys, RSA moduli
// outside 2048..8192 bits, and an algorithm that does not fit the key.
std::expected<void, CertError> check_certificate_signature(const SignatureCheck& check, const Certificate& subject,
                                                           const Certificate& issuer);

}  // namespace kelvo::platform::tls::x509
