// The TLS client's certificate verifier over X.509 path validation: the
// server's chain must lead to one of the roots and name the server.
#pragma once

#include <memory>

#include "platform/tls/provider.hpp"
#include "platform/tls/x509/root_store.hpp"
#include "platform/tls/x509/verifier.hpp"

namespace kelvo::platform::tls {

// The alert RFC 8446 section 6.2 gives for a refused certificate, and the
// refusal's text.
TlsError certificate_refusal(x509::CertError error, std::string_view server_name);

class StandardVerifier final : public CertificateVerifier {
 public:
  explicit StandardVerifier(std::shared_ptr<const x509::RootStore> roots);

  // CertificateVerifier: checked at the current time.
  TlsResult<std::vector<std::uint8_t>> verify_server(std::span<const std::vector<std::uint8_t>> chain,
                                                     std::string_view server_name) const override;

 private:
  std::shared_ptr<const x509::RootStore> roots_;
  x509::ServerCertVerifier paths_;
};

}  // namespace kelvo::platform::tls
