/*
 * Puts off building a TLS client until a connection first needs one, then forwards handshakes to
 * it. The first handshake has the once cell run the load, on the blocking pool or in place, and
 * later ones reuse the stored client. A failed load crosses the cell as an exception and is turned
 * back into an error result for the caller.
 */
#include "sdk/qiz-forgix-http-client/deferred_tls.hpp"

#include <utility>

#include "platform/async/blocking_pool.hpp"
#include "platform/async/once_cell.hpp"
#include "platform/tls/default_provider/default_provider.hpp"

namespace qiz::forgix::http_client {

namespace {

namespace http = kelvo::platform::http;
using kelvo::platform::Awaitable;
using kelvo::platform::Result;

Result<std::shared_ptr<http::TlsConnector>> tls_client_over(const TrustSettings& trust) {
  auto verifier = certificate_verifier(trust);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  return http::tls_client(kelvo::platform::tls::default_provider(), std::move(*verifier));
}

Awaitable<Result<std::shared_ptr<http::TlsConnector>>> load_on(kelvo::platform::async::BlockingPool* pool,
                                                               const TrustSettings& trust) {
  // Without a pool the load blocks the thread that runs the handshake.
  if (!pool) co_return tls_client_over(trust);
  // The job has its own copy: it runs on even when the handshake is dropped.
  auto load = [trust] { return tls_client_over(trust); };
  co_return co_await pool->run(std::move(load));
}

// A load that failed is not kept: the next handshake tries again.
struct LoadFailed {
  kelvo::platform::Error error;
};

class DeferredTlsClient final : public http::TlsConnector {
 public:
  DeferredTlsClient(TrustSettings trust, kelvo::platform::async::BlockingPool* pool)
      : trust_(std::move(trust)), pool_(pool) {}

  Awaitable<Result<http::TlsSession>> handshake(std::unique_ptr<http::Stream> stream, const std::string& server_name,
                                                const http::TlsClientConfig& config) override {
    // Captures `this`, so the client object must stay alive until the handshake has ended.
    auto load = [this]() -> Awaitable<std::shared_ptr<http::TlsConnector>> {
      auto loaded = co_await load_on(pool_, trust_);
      // The cell's initializer returns a bare pointer with no place for an error, so throwing is
      // how a failure gets out without storing a client.
      if (!loaded) throw LoadFailed{std::move(loaded.error())};
      co_return std::move(*loaded);
    };
    std::shared_ptr<http::TlsConnector> client;
    try {
      client = co_await client_.get_or_init(load);
    } catch (LoadFailed& failed) {
      co_return std::unexpected(std::move(failed.error));
    }
    // The stream is moved on only once the client exists; after a failed load it goes away with
    // this coroutine.
    co_return co_await client->handshake(std::move(stream), server_name, config);
  }

 private:
  const TrustSettings trust_;
  // Not owned: the pool must outlive this client.
  kelvo::platform::async::BlockingPool* const pool_;
  kelvo::platform::async::AsyncOnceCell<std::shared_ptr<http::TlsConnector>> client_;
};

}  // namespace

std::shared_ptr<http::TlsConnector> deferred_tls_client(TrustSettings trust,
                                                        kelvo::platform::async::BlockingPool* pool) {
  return std::make_shared<DeferredTlsClient>(std::move(trust), pool);
}

}  // namespace qiz::forgix::http_client
