#include "sdk/qiz-forgix-http-client/root_certificates.hpp"

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/logger.hpp"
#include "platform/tls/verifier/host_roots.hpp"
#include "platform/tls/verifier/standard_verifier.hpp"
#include "sdk/qiz-forgix-http-client/server_verifier.hpp"

namespace qiz::forgix::http_client {

namespace {

namespace tls = kelvo::platform::tls;
namespace x509 = kelvo::platform::tls::x509;
namespace log = kelvo::platform::log;

constexpr std::string_view kBuildLogTarget = "qiz_forgix_http_client::client::tls::tls_provider::build_connector";

// The host's roots, with what their loading met logged once per process.
std::shared_ptr<const x509::LoadedRoots> native_roots() {
  static std::once_flag logged;
  auto roots = tls::host_roots();
  std::call_once(logged, [&] {
    if (!roots->errors.empty())
      log::warn(kBuildLogTarget, "native root CA certificate loading errors: {}", roots->errors);
    if (roots->store.empty()) log::warn(kBuildLogTarget, "no native root CA certificates found!");
  });
  return roots;
}

}  // namespace

std::shared_ptr<const tls::CertificateVerifier> certificate_verifier(const TrustSettings& settings) {
  std::shared_ptr<const x509::RootStore> store;
  if (settings.native_roots && settings.custom_roots.empty()) {
    auto roots = native_roots();
    store = std::shared_ptr<const x509::RootStore>(roots, &roots->store);
  } else {
    auto combined = std::make_shared<x509::LoadedRoots>();
    if (settings.native_roots) combined->store = native_roots()->store;
    for (std::size_t i = 0; i < settings.custom_roots.size(); ++i) {
      x509::add_pem_roots(settings.custom_roots[i], fmt::format("custom root {}", i), *combined);
    }
    for (const auto& error : combined->errors) log::warn(kBuildLogTarget, "custom root certificate skipped: {}", error);
    store = std::shared_ptr<const x509::RootStore>(combined, &combined->store);
  }
  auto standard = std::make_shared<const tls::StandardVerifier>(std::move(store));
  if (settings.additional_server_names.empty()) return standard;
  return std::make_shared<const ServerVerifier>(std::move(standard), settings.additional_server_names);
}

}  // namespace qiz::forgix::http_client
