#pragma once

#include "platform/tls/x509/signature.hpp"

namespace kelvo::platform::tls::x509::testing {

// Checks a certificate signature with Botan, the tests' independent verifier.
bool botan_signature_check(const SignedData& data);

}  // namespace kelvo::platform::tls::x509::testing
