#pragma once

#include <cstdint>
#include <string>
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

// A GeneralNames value (a subjectAltName's) of these tags and contents.
struct RawGeneralName {
  unsigned tag;  // CBS_ASN1_CONTEXT_SPECIFIC | ...
  Der contents;
};
Der general_names_value(const std::vector<RawGeneralName>& names);

// A Name of RDNs of attributes: the last byte of an id-at OID (3 cn, 10 o), the value's tag and text.
struct RawAttribute {
  std::uint8_t type;
  unsigned tag;
  std::string value;
};
Der name_der(const std::vector<std::vector<RawAttribute>>& rdns);

}  // namespace kelvo::platform::tls::x509::testing
