/*
 * Maps each CertError to a fixed English phrase, and the stream operator prints that same phrase,
 * so both forms of output agree. The phrases are string literals, so a returned view stays valid
 * for the whole run of the program.
 */
#include "platform/tls/x509/error.hpp"

#include <ostream>

namespace kelvo::platform::tls::x509 {

std::string_view display(CertError error) {
  switch (error) {
    case CertError::kUnknownIssuer:
      return "certificate issued by an unknown authority";
    case CertError::kExpired:
      return "certificate expired";
    case CertError::kNotYetValid:
      return "certificate not yet valid";
    case CertError::kNameMismatch:
      return "certificate not valid for the server name";
    case CertError::kBadSignature:
      return "certificate signature does not verify";
    case CertError::kUnsupportedAlgorithm:
      return "certificate uses an unsupported algorithm or key size";
    case CertError::kCaMisuse:
      return "issuer certificate is not allowed to sign certificates";
    case CertError::kPathLength:
      return "certificate path is longer than an issuer allows";
    case CertError::kNameConstraint:
      return "certificate name outside an issuer's name constraints";
    case CertError::kExtendedKeyUsage:
      return "certificate not valid for server authentication";
    case CertError::kUnknownCriticalExtension:
      return "certificate has an unknown critical extension";
    case CertError::kMalformed:
      return "malformed certificate";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. The switch
  // has no default case, so compilers that warn about unhandled enumerators can point to a newly
  // added one.
  return "unknown certificate error";
}

std::ostream& operator<<(std::ostream& out, CertError error) { return out << display(error); }

}  // namespace kelvo::platform::tls::x509
