#pragma once

#include <memory>

#include "platform/http/connector.hpp"
#include "platform/http/tls.hpp"

namespace qiz::forgix::http_client {

// How the SDK's pool opens https connections: the platform's HTTPS connector
// over `tcp` and `tls`, which traces under the SDK's connect target each TLS
// handshake run over a proxy's CONNECT tunnel.
std::shared_ptr<kelvo::platform::http::Connector> connect_service(
    std::shared_ptr<kelvo::platform::http::Connector> tcp, std::shared_ptr<kelvo::platform::http::TlsConnector> tls,
    kelvo::platform::http::TlsClientConfig config);

}  // namespace qiz::forgix::http_client
