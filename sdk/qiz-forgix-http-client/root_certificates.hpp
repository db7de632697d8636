#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/tls/provider.hpp"

namespace qiz::forgix::http_client {

struct TrustSettings {
  bool native_roots = true;
  std::vector<std::string> custom_roots;  // PEM texts
  std::vector<std::string> additional_server_names;
};

// The certificate verifier `settings` describe: the host's roots (read once
// per process, at the first call that wants them) and the custom ones; a
// ServerVerifier when additional server names are given. A custom PEM text
// that does not parse ("valid PEM certificate"), a custom certificate that
// does not ("cert parsable"), or additional names with no root at all ("at
// least one root certificate was provided as a trust anchor") fail it.
kelvo::platform::Result<std::shared_ptr<const kelvo::platform::tls::CertificateVerifier>> certificate_verifier(
    const TrustSettings& settings);

// What certificate_verifier refuses in `settings` that can be told without
// reading the host's roots: a custom root that does not parse, or
// additional server names with no root at all when the host's are not
// wanted. Cheap, and without I/O.
kelvo::platform::Result<void> check_trust(const TrustSettings& settings);

}  // namespace qiz::forgix::http_client
