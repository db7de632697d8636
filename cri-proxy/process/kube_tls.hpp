#pragma once

#include <optional>
#include <string>

#include "cri-proxy/process/kube_client.hpp"
#include "platform/error/error.hpp"
#include "platform/http/client.hpp"

namespace kelvo::cri_proxy::process {

// How the Kubernetes client connects: https servers are trusted through
// `root_certificates` (the kubeconfig's certificate authority, PEM) alone
// when given, through the host's roots otherwise. A certificate authority
// that holds no PEM certificate, or one that does not parse, is refused.
// With `identity` (PEM certificate chain and key), servers that ask for a
// client certificate get it; a key that is not the certificate's is refused.
platform::Result<platform::http::Connectors> kube_connectors(const std::optional<std::string>& root_certificates,
                                                             const std::optional<KubeClientConfig::Identity>& identity,
                                                             platform::async::Clock& clock);

}  // namespace kelvo::cri_proxy::process
