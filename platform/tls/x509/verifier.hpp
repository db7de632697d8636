#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "platform/tls/x509/bindings_signature.hpp"
#include "platform/tls/x509/root_store.hpp"
#include "platform/tls/x509/signature.hpp"

namespace kelvo::platform::tls::x509 {

struct PathLimits {
  // Intermediates between the end entity and the anchor.
  std::size_t max_intermediates = 6;
  // Signature checks one verification may spend, so that crafted sets of
  // intermediates sharing names cannot make the search explode.
  std::size_t signature_budget = 40;
};

// Validates server certificates against a root store.
class ServerCertVerifier {
 public:
  explicit ServerCertVerifier(const RootStore& roots, SignatureCheck check = verify_with_bindings,
                              PathLimits limits = {})
      : roots_(roots), check_(std::move(check)), limits_(limits) {}

  // Builds a path from `end_entity` through any of `intermediates` to an
  // anchor and checks it at `now` and against `server_name`. When no path
  // holds, the error is the most telling one met: a rule a complete path
  // broke, else a failed signature, else kUnknownIssuer.
  std::expected<void, CertError> verify_server_cert(Bytes end_entity, std::span<const Bytes> intermediates,
                                                    std::string_view server_name, std::chrono::sys_seconds now) const;

  // The same without the server name: whether `end_entity` chains to an anchor.
  std::expected<void, CertError> verify_path(Bytes end_entity, std::span<const Bytes> intermediates,
                                             std::chrono::sys_seconds now) const;

 private:
  std::expected<Certificate, CertError> verified_end_entity(Bytes end_entity, std::span<const Bytes> intermediates,
                                                            std::chrono::sys_seconds now) const;

  const RootStore& roots_;
  SignatureCheck check_;
  PathLimits limits_;
};

}  // namespace kelvo::platform::tls::x509
