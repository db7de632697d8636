/*
 * Connects the registry client to loopback servers and keeps a record of what it sends.
 * LoopbackConnector notes each origin, opens a plain TCP stream and wraps it in a RecordingStream,
 * which copies outgoing bytes before passing them on. The connector, its streams and the calling
 * test share one Traffic object, so the test can read it after the client is done. fetch() runs
 * one authorized request on such a client and gathers status, body and credential into a Fetched.
 */
#include "registry/tests/loopback_client.hpp"

namespace kelvo::registry_client_tests {

namespace http = platform::http;

namespace {

// 1,048,576 bytes, the limit fetch() passes when it reads a body whole.
constexpr std::uint64_t kTestBodyCap = 1 << 20;

class RecordingStream final : public http::Stream {
 public:
  RecordingStream(std::unique_ptr<http::Stream> inner, std::shared_ptr<Traffic> traffic)
      : inner_(std::move(inner)), traffic_(std::move(traffic)) {}

  platform::Awaitable<platform::Result<std::size_t>> read_some(std::span<char> into) override {
    return inner_->read_some(into);
  }
  platform::Awaitable<platform::Result<void>> write_all(std::string_view bytes) override {
    // Copied before the write, so bytes are recorded even if sending fails. There is one entry for
    // each write_all call, and the copy is needed because the view belongs to the caller.
    traffic_->requests.emplace_back(bytes);
    return inner_->write_all(bytes);
  }
  bool quiet() override { return inner_->quiet(); }

 private:
  std::unique_ptr<http::Stream> inner_;
  std::shared_ptr<Traffic> traffic_;
};

}  // namespace

platform::Awaitable<platform::Result<std::unique_ptr<http::Stream>>> LoopbackConnector::connect(
    const http::Origin& origin) {
  // Noted before connecting, so failed attempts are listed as well.
  traffic_->connections.push_back(origin);
  auto stream = co_await tcp_->connect(origin);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return std::make_unique<RecordingStream>(std::move(*stream), traffic_);
}

std::expected<registry::RegistryClient, registry::RegistryError> loopback_client(std::string_view reference,
                                                                                 const runtime::v1::AuthConfig* auth,
                                                                                 std::shared_ptr<Traffic> traffic,
                                                                                 platform::async::Clock& clock) {
  // The same connector fills both places in Connectors, so all of the client's connections end up
  // in one Traffic.
  auto connector = std::make_shared<LoopbackConnector>(std::move(traffic));
  return registry::RegistryClient::create(reference, auth, clock, http::Connectors(connector, connector));
}

platform::Awaitable<std::expected<Fetched, registry::RegistryError>> fetch(registry::RegistryClient& client,
                                                                           std::string url, std::string_view accept) {
  // The pointer refers to the credential inside the client, or is null when it has none, so the
  // client must outlive this coroutine.
  auto sent = co_await client.send_authorized(std::move(url), accept,
                                              client.authorization() ? &*client.authorization() : nullptr);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto body = co_await registry::read_body_capped(sent->response, kTestBodyCap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The status is handed on without being judged here, so a test can look at a refusal such as 401
  // as an ordinary result.
  co_return Fetched{sent->response.status(), std::move(*body),
                    sent->authorization ? std::optional(sent->authorization->header_value()) : std::nullopt};
}

}  // namespace kelvo::registry_client_tests
