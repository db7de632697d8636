#pragma once

#include <string>
#include <vector>

#include <qiz-lc/bytestring.h>

namespace kelvo::platform::tls::x509 {

// A Name in the form RFC 5280 section 7.1 compares: one string per RDN, each
// holding the RDN's attributes sorted, so equal strings are matching RDNs.
// PrintableString and UTF8String values are compared case-insensitively (ASCII
// letters) with leading and trailing white space dropped and inner runs of it
// folded to one space; values of other types are compared byte for byte.
struct DistinguishedName {
  std::vector<std::string> rdns;

  bool operator==(const DistinguishedName&) const = default;
  bool empty() const { return rdns.empty(); }
};

// Reads one Name element (SEQUENCE OF RDN); `email_addresses`, when given,
// receives the values of its emailAddress attributes.
bool get_distinguished_name(CBS* cbs, DistinguishedName* out, std::vector<std::string>* email_addresses = nullptr);

// RFC 5280 section 4.2.1.10: a name is within a directoryName subtree when
// the base's RDNs begin it.
bool within_directory_subtree(const DistinguishedName& name, const DistinguishedName& base);

}  // namespace kelvo::platform::tls::x509
