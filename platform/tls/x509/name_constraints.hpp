#pragma once

#include <cstddef>

#include "platform/tls/x509/certificate.hpp"

namespace kelvo::platform::tls::x509 {

// Whether every name of `certificate` lies within the permitted subtrees of
// its form (where that form has some) and outside the excluded ones (RFC 5280
// section 4.2.1.10): subjectAltName DNS names, IP addresses, directoryNames,
// rfc822Names and URIs, the subject itself when not empty, and the subject's
// emailAddress attributes. A name of a constrained form that cannot be read
// (a mailbox without "@", a URI without a host) is refused. Each name-subtree
// pair costs one of `comparisons_left`; a certificate that would need more is
// refused, so thousands of names against thousands of subtrees cannot stall a
// handshake.
bool within_name_constraints(const NameConstraints& constraints, const Certificate& certificate,
                             std::size_t& comparisons_left);

}  // namespace kelvo::platform::tls::x509
