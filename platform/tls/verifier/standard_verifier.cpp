/*
 * Checks a server's certificate chain against a set of roots and turns each failure into a TLS
 * error with a matching alert. The first certificate is parsed for its public key, and the rest
 * serve as intermediates for path validation at the current time. Only when both steps succeed
 * does the caller get the server's SubjectPublicKeyInfo. Failures from either step go through the
 * same table of refusals.
 */
#include "platform/tls/verifier/standard_verifier.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

namespace kelvo::platform::tls {

namespace {

struct Refusal {
  x509::CertError error;
  Alert alert;
  std::string_view text;
};

// One row for each error with its own wording; kNotYetValid shares the certificate_expired alert
// but keeps a distinct text.
constexpr std::array kRefusals = {
    Refusal{x509::CertError::kUnknownIssuer, Alert::kUnknownCa, "unknown issuer"},
    Refusal{x509::CertError::kExpired, Alert::kCertificateExpired, "expired"},
    Refusal{x509::CertError::kNotYetValid, Alert::kCertificateExpired, "not valid yet"},
    Refusal{x509::CertError::kNameMismatch, Alert::kBadCertificate, "not valid for name"},
    Refusal{x509::CertError::kBadSignature, Alert::kBadCertificate, "bad signature"},
    Refusal{x509::CertError::kUnsupportedAlgorithm, Alert::kUnsupportedCertificate, "unsupported algorithm"},
    Refusal{x509::CertError::kCaMisuse, Alert::kBadCertificate, "issuer is not a certificate authority"},
    Refusal{x509::CertError::kPathLength, Alert::kBadCertificate, "path too long for an issuer"},
    Refusal{x509::CertError::kNameConstraint, Alert::kBadCertificate, "name outside an issuer's constraints"},
    Refusal{x509::CertError::kExtendedKeyUsage, Alert::kUnsupportedCertificate, "not for server authentication"},
    Refusal{x509::CertError::kUnknownCriticalExtension, Alert::kUnsupportedCertificate, "unknown critical extension"},
    Refusal{x509::CertError::kMalformed, Alert::kBadCertificate, "malformed"},
};

}  // namespace

TlsError certificate_refusal(x509::CertError error, std::string_view server_name) {
  const auto* refusal = std::ranges::find(kRefusals, error, &Refusal::error);
  // An error without a row still refuses the certificate, with a general text and bad_certificate.
  if (refusal == kRefusals.end()) return TlsError::local(Alert::kBadCertificate, "invalid peer certificate");
  std::string text = fmt::format("invalid peer certificate: {}", refusal->text);
  // Only a name mismatch adds the name, as in "invalid peer certificate: not valid for name
  // other.test".
  if (error == x509::CertError::kNameMismatch) text += fmt::format(" {}", server_name);
  return TlsError::local(refusal->alert, std::move(text));
}

// `paths_` is built from the member, since the parameter has been moved from by then. This relies
// on `roots_` being declared first.
StandardVerifier::StandardVerifier(std::shared_ptr<const x509::RootStore> roots)
    : roots_(std::move(roots)), paths_(*roots_) {}

TlsResult<std::vector<std::uint8_t>> StandardVerifier::verify_server(std::span<const std::vector<std::uint8_t>> chain,
                                                                     std::string_view server_name) const {
  // An empty chain counts as malformed; the check must precede the front() and begin() + 1 below.
  if (chain.empty()) return std::unexpected(certificate_refusal(x509::CertError::kMalformed, server_name));
  auto end_entity = x509::parse_certificate(chain.front());
  if (!end_entity) return std::unexpected(certificate_refusal(end_entity.error(), server_name));
  const std::vector<x509::Bytes> intermediates(chain.begin() + 1, chain.end());
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (auto verified = paths_.verify_server_cert(chain.front(), intermediates, server_name, now); !verified) {
    return std::unexpected(certificate_refusal(verified.error(), server_name));
  }
  // Copies the key into a vector of its own, so the result does not depend on `end_entity`, which
  // ends with this call.
  return std::vector<std::uint8_t>(end_entity->spki.begin(), end_entity->spki.end());
}

}  // namespace kelvo::platform::tls
