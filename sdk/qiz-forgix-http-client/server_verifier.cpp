/*
 * Checks a certificate chain against the requested name first and then against the additional
 * names in order, stopping at the first success; errors met for additional names are dropped.
 */
#include "sdk/qiz-forgix-http-client/server_verifier.hpp"

namespace qiz::forgix::http_client {

namespace tls = kelvo::platform::tls;

tls::TlsResult<std::vector<std::uint8_t>> ServerVerifier::verify_server(
    std::span<const std::vector<std::uint8_t>> chain, std::string_view server_name) const {
  auto requested = web_pki_server_verifier_->verify_server(chain, server_name);
  if (requested) return requested;
  for (const auto& name : additional_server_names_) {
    if (auto additional = web_pki_server_verifier_->verify_server(chain, name)) return additional;
  }
  return requested;
}

}  // namespace qiz::forgix::http_client
