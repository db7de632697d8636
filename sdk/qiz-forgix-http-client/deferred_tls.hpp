#pragma once

#include <memory>

#include "platform/http/tls.hpp"
#include "sdk/qiz-forgix-http-client/root_certificates.hpp"

namespace kelvo::platform::async {
class BlockingPool;
}  // namespace kelvo::platform::async

namespace qiz::forgix::http_client {

// The program's TLS client over `trust`, made at its first handshake rather
// than now: reading and parsing the host's root bundle blocks, so it runs
// on `pool` (in place without one), and a connector that never opens a TLS
// connection, as the metadata client's, never reads it. Concurrent first
// handshakes wait for one load. `trust` must already have passed
// check_trust; a load that still fails (the host's roots were all that
// additional server names had) fails each handshake with its error.
std::shared_ptr<kelvo::platform::http::TlsConnector> deferred_tls_client(TrustSettings trust,
                                                                         kelvo::platform::async::BlockingPool* pool);

}  // namespace qiz::forgix::http_client
