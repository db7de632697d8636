/*
 * Loads the host's root certificates lazily and shares them across the process. The shared
 * verifier calls host_roots at its first verification, logs the loader's complaints and builds a
 * StandardVerifier that handles this and later calls.
 */
#include "platform/tls/verifier/host_roots.hpp"

#include <mutex>

#include "platform/log/logger.hpp"
#include "platform/tls/verifier/standard_verifier.hpp"

namespace kelvo::platform::tls {

namespace {

constexpr std::string_view kLogTarget = "kelvo::tls::host_roots";

class HostVerifier final : public CertificateVerifier {
 public:
  // CertificateVerifier
  TlsResult<std::vector<std::uint8_t>> verify_server(std::span<const std::vector<std::uint8_t>> chain,
                                                     std::string_view server_name) const override {
    // Concurrent first verifications wait here until one of them has filled `verifier_`; the
    // members are mutable because verify_server is const.
    std::call_once(loaded_, [this] {
      auto roots = host_roots();
      for (const auto& error : roots->errors) log::warn(kLogTarget, "host root certificate skipped: {}", error);
      if (roots->store.empty()) log::warn(kLogTarget, "no host root certificates found");
      // The aliasing constructor points at the store but shares ownership of the whole
      // LoadedRoots, so the store cannot outlive its owner.
      verifier_.emplace(std::shared_ptr<const x509::RootStore>(roots, &roots->store));
    });
    return verifier_->verify_server(chain, server_name);
  }

 private:
  mutable std::once_flag loaded_;
  mutable std::optional<StandardVerifier> verifier_;
};

}  // namespace

std::shared_ptr<const x509::LoadedRoots> host_roots() {
  static const auto roots = std::make_shared<const x509::LoadedRoots>(
      x509::load_native_roots(shared_types::HostPaths(), x509::process_environment));
  return roots;
}

std::shared_ptr<const CertificateVerifier> host_verifier() {
  static const auto verifier = std::make_shared<const HostVerifier>();
  return verifier;
}

}  // namespace kelvo::platform::tls
