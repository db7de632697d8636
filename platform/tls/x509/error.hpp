#pragma once

#include <iosfwd>
#include <string_view>

namespace kelvo::platform::tls::x509 {

// Why a certificate or a path was refused; the TLS client maps each to an alert.
enum class CertError {
  kUnknownIssuer,
  kExpired,
  kNotYetValid,
  kNameMismatch,
  kBadSignature,
  kUnsupportedAlgorithm,
  kCaMisuse,
  kPathLength,
  kNameConstraint,
  kExtendedKeyUsage,
  kUnknownCriticalExtension,
  kMalformed,
};

std::string_view display(CertError error);
std::ostream& operator<<(std::ostream& out, CertError error);

}  // namespace kelvo::platform::tls::x509
