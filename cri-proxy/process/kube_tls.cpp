#include "cri-proxy/process/kube_tls.hpp"

#include <memory>

#include <fmt/format.h>

#include "platform/http/tls.hpp"
#include "platform/tls/default_provider/default_provider.hpp"
#include "platform/tls/verifier/host_roots.hpp"
#include "platform/tls/verifier/standard_verifier.hpp"
#include "platform/tls/x509/certified_key.hpp"

namespace kelvo::cri_proxy::process {

namespace {

using platform::Error;
using platform::Result;

Result<std::shared_ptr<const platform::tls::CertificateVerifier>> verifier_for(
    const std::optional<std::string>& root_certificates) {
  if (!root_certificates) return platform::tls::host_verifier();
  auto roots = std::make_shared<platform::tls::x509::LoadedRoots>();
  platform::tls::x509::add_pem_roots(*root_certificates, "certificate-authority", *roots);
  if (!roots->errors.empty()) return std::unexpected(Error(roots->errors.front()));
  if (roots->store.empty()) return std::unexpected(Error("certificate-authority holds no PEM certificate"));
  return std::make_shared<const platform::tls::StandardVerifier>(
      std::shared_ptr<const platform::tls::x509::RootStore>(roots, &roots->store));
}

Result<std::optional<platform::tls::ClientIdentity>> client_identity(
    const std::optional<KubeClientConfig::Identity>& identity) {
  if (!identity) return std::nullopt;
  auto loaded = platform::tls::x509::load_certified_key(identity->certificate, identity->key.bytes());
  if (!loaded) return std::unexpected(std::move(loaded.error()).with_context("client identity"));
  return platform::tls::ClientIdentity{std::move(loaded->chain), std::move(loaded->key)};
}

}  // namespace

Result<platform::http::Connectors> kube_connectors(const std::optional<std::string>& root_certificates,
                                                   const std::optional<KubeClientConfig::Identity>& identity,
                                                   platform::async::Clock& clock) {
  auto verifier = verifier_for(root_certificates);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  auto client_certificate = client_identity(identity);
  if (!client_certificate) return std::unexpected(std::move(client_certificate.error()));
  const auto tcp = platform::http::tcp_connector(clock);
  auto tls = platform::http::tls_client(platform::tls::default_provider(), std::move(*verifier),
                                        std::move(*client_certificate));
  return platform::http::Connectors(
      tcp, platform::http::https_connector(tcp, std::move(tls), platform::http::http1_tls_config()));
}

}  // namespace kelvo::cri_proxy::process
