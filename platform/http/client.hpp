#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/url/url_view.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/http/connector.hpp"
#include "platform/http/failure.hpp"
#include "platform/http/proxy_matcher.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace kelvo::platform::http {

namespace detail {
class ConnectionPool;
}  // namespace detail

inline constexpr async::Duration kDefaultReadTimeout = std::chrono::seconds(60);
inline constexpr async::Duration kNoReadTimeout = async::Duration::max();
inline constexpr unsigned kDefaultMaxRedirects = 10;
inline constexpr async::Duration kDefaultPoolIdleTimeout = std::chrono::seconds(90);
inline constexpr std::size_t kDefaultMaxIdlePerOrigin = 8;

// Decides whether the client may request a URL; its error fails the request.
using TargetCheck = std::function<Result<void>(const boost::urls::url_view& url)>;

struct ClientSettings {
  ClientSettings() {}

  // Allowed for each step (connect, send, each read); restarted by every
  // step that succeeds. kNoReadTimeout sets none.
  async::Duration read_timeout = kDefaultReadTimeout;
  // Allowed for opening a connection instead, when set.
  std::optional<async::Duration> connect_timeout;
  // Which requests go through a proxy; none when absent.
  std::shared_ptr<const ProxyMatcher> proxy;
  // From the send to the end of the body, when set; a request may override it.
  std::optional<async::Duration> overall_timeout;
  // Redirects followed per request; one more fails it.
  unsigned max_redirects = kDefaultMaxRedirects;
  // Off: every response is the caller's, redirects too.
  bool follow_redirects = true;
  // Sent with every request that sets no header of the same name.
  std::vector<Header> default_headers;
  // Asked before every URL is requested, the first and each redirect target.
  TargetCheck target_check;
  // An idle connection older than this is closed instead of reused.
  async::Duration pool_idle_timeout = kDefaultPoolIdleTimeout;
  // Idle connections kept per origin; unlimited when absent.
  std::optional<std::size_t> max_idle_per_origin = kDefaultMaxIdlePerOrigin;
};

// How connections are opened, per scheme.
struct Connectors {
  Connectors() : http(tcp_connector()), https(tls_connector()) {}
  Connectors(std::shared_ptr<Connector> http, std::shared_ptr<Connector> https)
      : http(std::move(http)), https(std::move(https)) {}

  std::shared_ptr<Connector> http;
  std::shared_ptr<Connector> https;
};

// The program's HTTP/1.1 client. Connections are kept per origin and proxy
// and reused only after an exchange that finished cleanly. Through a proxy,
// http requests go to the proxy in absolute form and https ones through its
// CONNECT tunnel. Redirects (301, 302, 303,
// 307, 308) are followed; one to another origin drops the Authorization
// header. Time is read from `clock`.
class Client {
 public:
  explicit Client(async::Clock& clock, ClientSettings settings = ClientSettings(),
                  Connectors connectors = Connectors());
  ~Client();

  // Sends `request` and returns once the final response's head has arrived.
  // Any status is a response; errors are the client's own (URL, headers,
  // target check, transport, time, malformed responses, redirects).
  Awaitable<Result<Response>> send(Request request);

  // The same, with the kind of a failure kept apart from its text. The
  // request is taken over before this returns: a reference, not a copy
  // moved on again, as each move of a request copies its URL.
  Awaitable<std::expected<Response, Failure>> exchange(Request&& request);

 private:
  // The exchange of a request whose target is set.
  Awaitable<std::expected<Response, Failure>> exchange_parsed(Request request);

  async::Clock* clock_;
  ClientSettings settings_;
  Connectors connectors_;
  std::shared_ptr<detail::ConnectionPool> pool_;
};

}  // namespace kelvo::platform::http
