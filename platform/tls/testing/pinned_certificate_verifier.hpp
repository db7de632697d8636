// A certificate verifier for tests against real servers until path
// validation is wired in: trusts exactly one DER certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/tls/provider.hpp"

namespace kelvo::platform::tls::testing {

// The SubjectPublicKeyInfo of a DER certificate (RFC 5280, section 4.1),
// taken by walking its outer structure only.
std::optional<std::vector<std::uint8_t>> subject_public_key_info(std::span<const std::uint8_t> certificate);

class PinnedCertificateVerifier final : public CertificateVerifier {
 public:
  explicit PinnedCertificateVerifier(std::vector<std::uint8_t> certificate) : certificate_(std::move(certificate)) {}

  // CertificateVerifier
  TlsResult<std::vector<std::uint8_t>> verify_server(std::span<const std::vector<std::uint8_t>> chain,
                                                     std::string_view server_name) const override;

 private:
  std::vector<std::uint8_t> certificate_;
};

}  // namespace kelvo::platform::tls::testing
