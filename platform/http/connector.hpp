#pragma once

#include <memory>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/http/origin.hpp"
#include "platform/http/stream.hpp"
#include "platform/log/span.hpp"

namespace kelvo::platform::http {

// Opens connections to an origin: the client's seam between HTTP and the
// transport beneath it.
class Connector {
 public:
  virtual ~Connector() = default;

  virtual Awaitable<Result<std::unique_ptr<Stream>>> connect(const Origin& origin) = 0;

  // This connector's protocol over `stream`, which already reaches `origin`
  // another way (a proxy's tunnel), for a request sent in `span`. Plain
  // connectors return it unchanged.
  virtual Awaitable<Result<std::unique_ptr<Stream>>> connect_over(std::unique_ptr<Stream> stream, const Origin& origin,
                                                                  const log::Span& span) {
    static_cast<void>(origin);
    static_cast<void>(span);
    co_return std::move(stream);
  }
};

// Plain TCP to the origin's host and port, with TCP_NODELAY. A host with
// addresses of both families gets the second family tried 300 ms (on
// `clock`) after the first started.
std::shared_ptr<Connector> tcp_connector(async::Clock& clock = async::real_clock());

// TLS to the origin with default_tls_client() and http1_tls_config() (tls.hpp):
// the host's roots decide which servers are trusted. An https URL never
// falls back to plain text.
std::shared_ptr<Connector> tls_connector();

}  // namespace kelvo::platform::http
