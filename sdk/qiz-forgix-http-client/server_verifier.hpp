#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/tls/provider.hpp"

namespace qiz::forgix::http_client {

// The SDK's certificate verifier for connectors with additional server
// names: a certificate the standard verifier refuses for the requested name
// is still accepted when it holds for one of them.
class ServerVerifier final : public kelvo::platform::tls::CertificateVerifier {
 public:
  ServerVerifier(std::shared_ptr<const kelvo::platform::tls::CertificateVerifier> web_pki_server_verifier,
                 std::vector<std::string> additional_server_names)
      : web_pki_server_verifier_(std::move(web_pki_server_verifier)),
        additional_server_names_(std::move(additional_server_names)) {}

  // The first name that verifies wins; when none does, the requested name's error.
  kelvo::platform::tls::TlsResult<std::vector<std::uint8_t>> verify_server(
      std::span<const std::vector<std::uint8_t>> chain, std::string_view server_name) const override;

 private:
  std::shared_ptr<const kelvo::platform::tls::CertificateVerifier> web_pki_server_verifier_;
  std::vector<std::string> additional_server_names_;
};

}  // namespace qiz::forgix::http_client
