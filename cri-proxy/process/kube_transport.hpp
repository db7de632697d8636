#pragma once

#include <memory>

#include "cri-proxy/process/kube_client.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/client.hpp"

namespace kelvo::cri_proxy::process {

// Each request may take this long, from the send to the end of the body.
inline constexpr platform::async::Duration kKubeRequestTimeout = std::chrono::seconds(10);
// The largest answer body read.
inline constexpr std::size_t kKubeBodyCap = 4 * 1024 * 1024;

// Requests to the configured server through `connectors` (plain TCP for
// "http", the TLS client for "https"), with the bearer token when there is
// one. With a proxy, https goes through its CONNECT tunnel. The token is
// never sent over plain HTTP but to a loopback address reached directly.
std::shared_ptr<KubeTransport> http_kube_transport(
    const KubeClientConfig& config, platform::async::Clock& clock,
    platform::http::Connectors connectors = platform::http::Connectors());

}  // namespace kelvo::cri_proxy::process
