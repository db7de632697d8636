#pragma once

#include <vector>

#include "platform/tls/x509/tests/test_pki.hpp"

namespace kelvo::platform::tls::x509::testing {

struct RawExtension {
  Der oid;    // contents of the OBJECT IDENTIFIER
  Der value;  // contents of the extnValue OCTET STRING
};

// The contents of an Extensions SEQUENCE holding these, none marked critical.
Der extensions_contents(const std::vector<RawExtension>& extensions);

// A subjectAltName value listing these dNSNames.
Der dns_names_value(const std::vector<std::string>& names);

}  // namespace kelvo::platform::tls::x509::testing
