/*
 * Turns trust settings into a certificate verifier, and checks the same settings ahead of time
 * without touching the host's roots. Both go through one path: a root store is put together from
 * host and custom roots, then wrapped in a standard verifier, with a second verifier around it
 * when there are additional names. The early check runs that path on an altered copy of the
 * settings and drops the result.
 */
#include "sdk/qiz-forgix-http-client/root_certificates.hpp"

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/logger.hpp"
#include "platform/tls/verifier/host_roots.hpp"
#include "platform/tls/verifier/standard_verifier.hpp"
#include "platform/tls/x509/pem.hpp"
#include "sdk/qiz-forgix-http-client/server_verifier.hpp"

namespace qiz::forgix::http_client {

namespace {

namespace tls = kelvo::platform::tls;
namespace x509 = kelvo::platform::tls::x509;
namespace log = kelvo::platform::log;
using kelvo::platform::Error;
using kelvo::platform::Result;

constexpr std::string_view kBuildLogTarget = "qiz_forgix_http_client::client::tls::tls_provider::build_connector";

// The host's roots, with what their loading met logged once per process.
std::shared_ptr<const x509::LoadedRoots> native_roots() {
  // Guards only the logging; the roots themselves are asked for on each call.
  static std::once_flag logged;
  auto roots = tls::host_roots();
  std::call_once(logged, [&] {
    if (!roots->errors.empty())
      log::warn(kBuildLogTarget, "native root CA certificate loading errors: {}", roots->errors);
    if (roots->store.empty()) log::warn(kBuildLogTarget, "no native root CA certificates found!");
  });
  return roots;
}

// Unlike the host's roots, custom ones are the caller's own choice: one
// that does not parse is a mistake to report, not a root to skip.
Result<void> add_custom_roots(std::string_view pem, x509::RootStore& store) {
  auto certificates = x509::pem_certificates(pem);
  if (!certificates) return std::unexpected(Error("valid PEM certificate", std::move(certificates.error())));
  for (const auto& der : *certificates) {
    // Stops at the first certificate refused. Those added before it stay in `store`, which
    // root_store then discards.
    if (auto added = store.add_der(der); !added) {
      return std::unexpected(Error("cert parsable", Error(std::string(x509::display(added.error())))));
    }
  }
  return {};
}

Result<std::shared_ptr<const x509::RootStore>> root_store(const TrustSettings& settings) {
  if (settings.custom_roots.empty()) {
    // No roots at all is not an error here: the store is just empty, and certificate_verifier
    // decides whether that is acceptable.
    if (!settings.native_roots) return std::make_shared<const x509::RootStore>();
    auto roots = native_roots();
    // Points at the store inside the loaded roots while sharing ownership of the whole, so nothing
    // is copied and the roots stay alive as long as the verifier.
    return std::shared_ptr<const x509::RootStore>(roots, &roots->store);
  }
  // A copy, because the host's store is shared and const: custom roots must not leak into other
  // clients' trust.
  auto store = std::make_shared<x509::RootStore>(settings.native_roots ? native_roots()->store : x509::RootStore());
  for (const auto& pem : settings.custom_roots) {
    if (auto added = add_custom_roots(pem, *store); !added) return std::unexpected(std::move(added.error()));
  }
  return store;
}

}  // namespace

Result<std::shared_ptr<const tls::CertificateVerifier>> certificate_verifier(const TrustSettings& settings) {
  auto store = root_store(settings);
  if (!store) return std::unexpected(std::move(store.error()));
  if (settings.additional_server_names.empty()) return std::make_shared<const tls::StandardVerifier>(std::move(*store));
  // Tested before the store is moved into the verifier below. Without additional names an empty
  // store passes.
  if ((*store)->empty()) return std::unexpected(Error("at least one root certificate was provided as a trust anchor"));
  return std::make_shared<const ServerVerifier>(std::make_shared<const tls::StandardVerifier>(std::move(*store)),
                                                settings.additional_server_names);
}

Result<void> check_trust(const TrustSettings& settings) {
  TrustSettings without_host = settings;
  // Keeps certificate_verifier away from native_roots, and so from any reading of the host's
  // roots.
  without_host.native_roots = false;
  // The host's roots, read later, may be what the names are checked against.
  if (settings.native_roots) without_host.additional_server_names.clear();
  auto verifier = certificate_verifier(without_host);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  return {};
}

}  // namespace qiz::forgix::http_client
