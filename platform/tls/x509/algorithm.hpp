#pragma once

#include <optional>

#include <qiz-lc/bytestring.h>

#include "platform/tls/x509/certificate.hpp"

namespace kelvo::platform::tls::x509 {

// The contents of an AlgorithmIdentifier naming a certificate signature;
// nullopt when they are not a well-formed AlgorithmIdentifier at all.
std::optional<SignatureAlgorithm> parse_signature_algorithm(CBS contents);

// A whole SubjectPublicKeyInfo element; nullopt when malformed. Key types
// other than the supported ones come back as kUnsupported.
std::optional<PublicKey> parse_public_key(Bytes spki);

}  // namespace kelvo::platform::tls::x509
