#pragma once

#include "platform/tls/x509/signature.hpp"

namespace kelvo::platform::tls::x509 {

// Checks a certificate signature with the crypto bindings' verification
// record for its algorithm and the issuer key's curve.
bool verify_with_bindings(const SignedData& data);

}  // namespace kelvo::platform::tls::x509
