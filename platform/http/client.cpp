#include "platform/http/client.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "crypto/bindings/secret.hpp"
#include "platform/http/detail/annotated_stream.hpp"
#include "platform/http/detail/connection_pool.hpp"
#include "platform/http/detail/http2_response.hpp"
#include "platform/http/detail/request_body.hpp"
#include "platform/http/detail/request_head.hpp"
#include "platform/http/detail/response_state.hpp"
#include "platform/http/detail/timing.hpp"
#include "platform/http/origin.hpp"
#include "platform/http/tunnel.hpp"

namespace kelvo::platform::http {

namespace {

constexpr std::array<unsigned, 5> kRedirectStatuses = {301, 302, 303, 307, 308};

bool is_redirect(unsigned status) { return std::ranges::find(kRedirectStatuses, status) != kRedirectStatuses.end(); }

// 303, and 301 or 302 after a POST, turn the request into a GET without a body.
bool drops_body(const Request& request, unsigned status) {
  return status == 303 || ((status == 301 || status == 302) && request.method == "POST");
}

// What the request becomes at a redirect; a new origin never sees the credentials.
void follow(Request& request, unsigned status, const Origin& from, const Origin& to) {
  if (drops_body(request, status)) {
    request.method = "GET";
    request.body.reset();
    request.streamed_body.reset();
  }
  if (from != to) {
    std::erase_if(request.headers, [](const Header& header) { return same_header_name(header.name, "Authorization"); });
  }
}

const std::shared_ptr<Connector>& connector_for(const Connectors& connectors, std::string_view scheme) {
  return scheme == "https" ? connectors.https : connectors.http;
}

// A new connection to `destination`: direct, to the proxy itself (plain
// http, which the proxy forwards), or through the proxy's CONNECT tunnel
// (https, whose TLS then runs end to end). `span` is the request's.
Awaitable<Result<std::unique_ptr<Stream>>> open_connection(const Connectors& connectors, const Origin& destination,
                                                           const std::optional<Interception>& via,
                                                           const log::Span& span) {
  const auto& connector = connector_for(connectors, destination.scheme);
  if (!via) co_return co_await connector->connect(destination);
  auto proxy = parse_target(via->proxy.buffer());
  if (!proxy) co_return std::unexpected(std::move(proxy.error()).with_context("proxy"));
  auto to_proxy = co_await connector_for(connectors, proxy->origin.scheme)->connect(proxy->origin);
  if (!to_proxy) co_return std::unexpected(std::move(to_proxy.error()).with_context("proxy"));
  if (destination.scheme != "https") {
    co_return std::make_unique<detail::AnnotatedStream>(std::move(*to_proxy),
                                                        [](ConnectionInfo& info) { info.proxied = true; });
  }
  auto tunnel = co_await open_tunnel(std::move(*to_proxy), destination, via->basic_authorization);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  co_return co_await connector->connect_over(std::move(*tunnel), destination, span);
}

// The connection a request goes out on: a shared HTTP/2 one or one of its own.
struct Carrier {
  std::shared_ptr<detail::Http2Connection> shared;
  std::optional<detail::PooledConnection> own;
};

// A shared HTTP/2 connection for `key`, else an idle one.
std::optional<Carrier> take_pooled(detail::ConnectionPool& pool, const detail::PoolKey& key) {
  if (auto shared = pool.take_shared(key)) return Carrier{std::move(shared), std::nullopt};
  if (auto idle = pool.take(key)) return Carrier{nullptr, std::move(idle)};
  return std::nullopt;
}

// A new connection for `key` to `url` into `carrier`, through the proxy
// `proxy` picks for it, for a request sent in `span`. A new https connection
// may turn out to be HTTP/2, so concurrent requests wait for the one being
// opened rather than each opening their own.
Awaitable<Result<void>> open_carrier(detail::ConnectionPool& pool, const Connectors& connectors,
                                     const detail::PoolKey& key, const ProxyMatcher* proxy,
                                     const boost::urls::url_view& url, const log::Span& span,
                                     std::optional<Carrier>& carrier) {
  std::optional<async::LockGuard> gate;
  if (key.origin.scheme == "https") {
    gate = co_await pool.connecting(key);
    if (auto shared = pool.take_shared(key)) {
      carrier = Carrier{std::move(shared), std::nullopt};
      co_return Result<void>{};
    }
  }
  // Asked again rather than carried from the request's preparation: only a
  // new connection needs it, and it is the same answer.
  const auto via = proxy ? proxy->intercept(url) : std::nullopt;
  auto stream = co_await open_connection(connectors, key.origin, via, span);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if ((*stream)->info().alpn == "h2") {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto connection = detail::Http2Connection::start(std::move(*stream), executor);
    pool.share(key, connection);
    carrier = Carrier{std::move(connection), std::nullopt};
    co_return Result<void>{};
  }
  pool.mark_http1(key);
  detail::PooledConnection connection;
  connection.stream = std::move(*stream);
  carrier = Carrier{nullptr, std::move(connection)};
  co_return Result<void>{};
}

using Exchanged = std::expected<Response, Failure>;

// "<method> <url>", the context of an exchange's errors, made only for one.
std::string where(const Request& request) { return fmt::format("{} {}", request.method, request.target->url.buffer()); }

std::unexpected<Failure> failed(FailureKind kind, Error error) {
  return std::unexpected(Failure{kind, std::move(error)});
}

// Room a connection keeps for its next request's bytes: a head, a small body.
constexpr std::size_t kKeptRequestRoom = 16 * 1024;

// The request's streamed body after its head, chunked when its length is unknown.
Awaitable<std::expected<void, Failure>> send_streamed(Stream& stream, StreamedBody& body, detail::StepWatch& watch) {
  const bool chunked = !body.length;
  detail::SendPiece send = [stream = &stream, chunked](std::string piece) -> Awaitable<Result<void>> {
    if (chunked) piece = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    co_return co_await stream->write_all(piece);
  };
  auto streamed = co_await detail::send_streamed_body(body, watch, std::move(send));
  if (streamed && chunked) {
    auto last = co_await watch.step(stream.write_all("0\r\n\r\n"), "send request body");
    if (watch.timed_out()) {
      streamed = std::unexpected(Failure{FailureKind::Timeout, watch.expired()});
    } else if (!last) {
      streamed = std::unexpected(Failure{FailureKind::Io, std::move(last.error()).with_context("send request body")});
    }
  }
  co_return streamed;
}

// The request, its bytes written into `state`, on the connection `state`
// holds, up to the response head, `sent` being what went out at once: the
// rest is written and the head read here, each wait awaited directly rather
// than through a coroutine of its own.
Awaitable<Exchanged> exchange_http1(std::unique_ptr<detail::ResponseState> state, Result<std::size_t> sent,
                                    Request& request) {
  detail::StepWatch& watch = *state->watch;
  const std::string_view bytes = state->request_bytes;
  // A request mostly goes out whole at once: a wait, and the write's frame, only for the rest.
  bool timed_out = false;
  if (sent && *sent < bytes.size()) {
    auto rest = co_await watch.step(state->stream->write_rest(bytes.substr(*sent)), "send request");
    timed_out = watch.timed_out();
    if (!rest) sent = std::unexpected(std::move(rest.error()));
  }
  // Sent or never to be: the bytes may carry credentials, so they go now
  // rather than when the room is next written over.
  crypto::bindings::zeroize(state->request_bytes);
  if (timed_out) co_return failed(FailureKind::Timeout, watch.expired().with_context(where(request)));
  if (!sent) {
    co_return failed(FailureKind::Io, std::move(sent.error()).with_context(where(request) + ": send request"));
  }
  // A large body's room is not kept for the connection's next request.
  if (state->request_bytes.capacity() > kKeptRequestRoom) state->request_bytes = std::string();
  if (request.streamed_body) {
    auto streamed = co_await send_streamed(*state->stream, *request.streamed_body, watch);
    if (!streamed) {
      co_return failed(streamed.error().kind, std::move(streamed.error().error).with_context(where(request)));
    }
  }
  for (;;) {
    auto parsed = state->head_parsed();
    if (!parsed) co_return failed(state->failure_kind, std::move(parsed.error()));
    if (*parsed) break;
    Result<void> more;
    if (auto* socket = state->socket()) {
      const auto got = co_await watch.step(state->read_socket(*socket), "read response");
      more = state->took_from_socket(got);
    } else {
      auto got = co_await watch.step(state->stream->read_some(state->read_space()), "read response");
      more = state->took(std::move(got));
    }
    if (!more) co_return failed(state->failure_kind, std::move(more.error()));
  }
  if (auto head = state->head_complete(); !head) co_return failed(state->failure_kind, std::move(head.error()));
  co_return Response(std::move(state));
}

// The request, its bytes written into `connection`, on that HTTP/1.1
// connection; the response hands the connection back to `pool` once its body
// has been read cleanly. A plain function: what it is given goes into the
// response's state, not into the frame of the exchange that follows.
Awaitable<Exchanged> send_http1(std::shared_ptr<detail::ConnectionPool> pool, detail::PoolKey key,
                                detail::PooledConnection connection, Request& request, detail::StepWatch& watch) {
  if (request.capture) request.capture(CapturedConnection(connection.stream->info(), connection.poisoned));
  // What the socket takes at once goes out before the response's state is
  // made: making it then overlaps the peer's work on the request.
  auto sent = connection.stream->write_now(connection.request_bytes);
  auto state = std::make_unique<detail::ResponseState>(std::move(pool), std::move(key), std::move(connection), watch,
                                                       request.method, request.target->url);
  return exchange_http1(std::move(state), std::move(sent), request);
}

// The request on a stream of its own on a shared HTTP/2 connection.
Awaitable<Exchanged> send_http2(std::shared_ptr<detail::Http2Connection> connection, Request& request,
                                const std::vector<Header>& defaults, detail::StepWatch& watch) {
  const Target& target = *request.target;
  if (request.capture) request.capture(CapturedConnection(connection->info(), connection->poisoned()));
  auto headers = detail::checked_headers(request, defaults);
  if (!headers) co_return failed(FailureKind::Refused, std::move(headers.error()).with_context(where(request)));
  detail::Http2RequestHead head{request.method,        target.origin.scheme, target.origin.authority(),
                                target.request_target, std::move(*headers),  detail::request_content_length(request)};
  auto exchange = connection->open(head, request.body || request.streamed_body);
  if (!exchange) {
    co_return failed(exchange.error().kind, std::move(exchange.error().error).with_context(where(request)));
  }
  if (request.body) {
    if (auto sent = (*exchange)->send_body(*request.body, true); !sent) {
      co_return failed(FailureKind::Io, std::move(sent.error()).with_context(where(request) + ": send request"));
    }
  }
  if (request.streamed_body) {
    // The next piece is read once the last one has gone out to the connection.
    detail::SendPiece send = [stream = exchange->get()](std::string piece) -> Awaitable<Result<void>> {
      if (auto added = stream->send_body(std::move(piece), false); !added) co_return added;
      co_return co_await stream->body_drained();
    };
    auto streamed = co_await detail::send_streamed_body(*request.streamed_body, watch, std::move(send));
    if (streamed) {
      if (auto ended = (*exchange)->send_body({}, true); !ended) {
        streamed = std::unexpected(Failure{FailureKind::Io, std::move(ended.error())});
      }
    }
    if (!streamed) {
      co_return failed(streamed.error().kind, std::move(streamed.error().error).with_context(where(request)));
    }
  }
  auto response = std::make_unique<detail::Http2Response>(std::move(connection), std::move(*exchange), watch,
                                                          request.method, target.url);
  if (auto answered = co_await response->read_head(); !answered) co_return std::unexpected(std::move(answered.error()));
  co_return Response(std::move(response));
}

// Where one attempt goes: the pool key of the connections that may carry it,
// and whether a proxy forwards it (with the proxy's credentials, if any),
// which decides how its HTTP/1.1 bytes are written.
struct Prepared {
  detail::PoolKey key;
  bool forwarded = false;
  std::optional<std::string> proxy_authorization;
};

// The request on `carrier` (its HTTP/1.1 bytes written into the connection),
// up to the response head, each step on `watch`. A plain function, not a
// coroutine: the chosen send is awaited directly.
Awaitable<Exchanged> send_on(std::shared_ptr<detail::ConnectionPool> pool, Prepared prepared, Carrier carrier,
                             Request& request, const std::vector<Header>& defaults, detail::StepWatch& watch) {
  if (carrier.shared) return send_http2(std::move(carrier.shared), request, defaults, watch);
  return send_http1(std::move(pool), std::move(prepared.key), std::move(*carrier.own), request, watch);
}

// Connections through different proxies, or with different proxy
// credentials, are never shared.
std::string proxy_key(const std::optional<Interception>& via) {
  if (!via) return {};
  return fmt::format("{} {}", via->proxy.buffer(), via->basic_authorization.value_or(""));
}

// Where the request goes, once the target check allows it.
std::expected<Prepared, Failure> prepare(const Request& request, const ClientSettings& settings) {
  const Target& target = *request.target;
  if (settings.target_check) {
    if (auto allowed = settings.target_check(target.url); !allowed) {
      return failed(FailureKind::Refused, std::move(allowed.error()).with_context(where(request)));
    }
  }
  const auto via = settings.proxy ? settings.proxy->intercept(target.url) : std::nullopt;
  const bool forwarded = via && target.origin.scheme != "https";
  return Prepared{detail::PoolKey{target.origin, proxy_key(via)}, forwarded,
                  forwarded ? via->basic_authorization : std::nullopt};
}

// The request's HTTP/1.1 bytes into `out` as the client sends them: with the
// default headers, and the proxy's credentials when a proxy forwards it.
std::expected<void, Failure> write_request(const Request& request, const ClientSettings& settings,
                                           const Prepared& prepared, std::string& out) {
  const std::vector<Header>* defaults = &settings.default_headers;
  std::vector<Header> with_proxy_authorization;
  if (prepared.proxy_authorization) {
    with_proxy_authorization = settings.default_headers;
    with_proxy_authorization.push_back({"Proxy-Authorization", *prepared.proxy_authorization});
    defaults = &with_proxy_authorization;
  }
  auto written = detail::serialize_request(request, *request.target, *defaults, prepared.forwarded, out);
  for (auto& header : with_proxy_authorization) crypto::bindings::zeroize(header.value);
  if (!written) return failed(FailureKind::Refused, std::move(written.error()).with_context(where(request)));
  return {};
}

// Why no connection could be opened: its time ran out, or it failed.
Failure connect_failure(const detail::StepWatch& watch, const Request& request, Error error) {
  const Target& target = *request.target;
  const bool timed_out = watch.timed_out();
  return Failure{timed_out ? FailureKind::ConnectTimeout : FailureKind::Connect,
                 (timed_out ? watch.expired() : std::move(error))
                     .with_context(fmt::format("{}: connect to {}", where(request), target.origin.authority()))};
}

// Whether the client goes on after `outcome`, the attempt `redirects` of
// `request`: only for a redirect it follows, and `request` then goes where it
// points, changed as the redirect asks. Otherwise `outcome` is the
// exchange's, a failure once its time ran out or the redirect cannot be
// followed.
bool follow_redirect(Request& request, Exchanged& outcome, const detail::StepWatch& watch, unsigned redirects,
                     const ClientSettings& settings) {
  // A connect that timed out has said so already.
  const bool connect_timed_out = !outcome && outcome.error().kind == FailureKind::ConnectTimeout;
  if (watch.timed_out() && !connect_timed_out) {
    outcome = failed(FailureKind::Timeout, watch.expired().with_context(where(request)));
    return false;
  }
  if (!outcome) return false;
  const unsigned status = outcome->status();
  if (!settings.follow_redirects || !is_redirect(status)) return false;
  // Looked for only in a redirect: every response would search its fields.
  const auto location = outcome->header("Location");
  if (!location) return false;
  // A streamed body has been read and cannot go out again.
  if (request.streamed_body && !drops_body(request, status)) return false;
  Target& target = *request.target;
  if (redirects == settings.max_redirects) {
    outcome = failed(FailureKind::Protocol,
                     Error(fmt::format("{}: stopped after {} redirects", where(request), settings.max_redirects)));
    return false;
  }
  auto next = resolve_target(target, *location);
  if (!next) {
    outcome = failed(FailureKind::Protocol, std::move(next.error()).with_context(where(request)));
    return false;
  }
  follow(request, status, target.origin, next->origin);
  target = std::move(*next);
  return true;
}

Awaitable<Exchanged> at_once(Exchanged result) { co_return result; }

// What an attempt is sent with: the client's parts and the exchange's watch.
struct AttemptParts {
  const std::shared_ptr<detail::ConnectionPool>& pool;
  const Connectors& connectors;
  const ClientSettings& settings;
  detail::StepWatch& watch;
};

// The attempt, its HTTP/1.1 bytes written already, on a connection opened for it.
Awaitable<Exchanged> connect_and_send(AttemptParts parts, Prepared prepared, std::string bytes, Request& request) {
  std::optional<Carrier> carrier;
  auto opened =
      co_await parts.watch.connect(open_carrier(*parts.pool, parts.connectors, prepared.key, parts.settings.proxy.get(),
                                                request.target->url, request.span, carrier));
  if (!opened || !carrier->own) crypto::bindings::zeroize(bytes);
  if (!opened) co_return std::unexpected(connect_failure(parts.watch, request, std::move(opened.error())));
  if (carrier->own) carrier->own->request_bytes = std::move(bytes);
  // One timer for every step up to the head; the body's reads go on with it.
  co_return co_await parts.watch.run(send_on(parts.pool, std::move(prepared), std::move(*carrier), request,
                                             parts.settings.default_headers, parts.watch));
}

// One attempt of `request`, up to its response head. A plain function: what
// it prepares moves into the frame of the send that takes it, and only a
// request that needs a new connection has a frame for opening it.
Awaitable<Exchanged> attempt(AttemptParts parts, Request& request) {
  auto prepared = prepare(request, parts.settings);
  if (!prepared) return at_once(std::unexpected(std::move(prepared.error())));
  auto carrier = take_pooled(*parts.pool, prepared->key);
  if (!carrier) {
    // Written first: a request refused here opens no connection.
    std::string bytes;
    if (auto written = write_request(request, parts.settings, *prepared, bytes); !written) {
      crypto::bindings::zeroize(bytes);
      return at_once(std::unexpected(std::move(written.error())));
    }
    return connect_and_send(parts, std::move(*prepared), std::move(bytes), request);
  }
  if (carrier->own) {
    // Into the room the connection's last request left.
    if (auto written = write_request(request, parts.settings, *prepared, carrier->own->request_bytes); !written) {
      crypto::bindings::zeroize(carrier->own->request_bytes);
      parts.pool->give_back(prepared->key, std::move(*carrier->own));
      return at_once(std::unexpected(std::move(written.error())));
    }
  }
  return parts.watch.run(send_on(parts.pool, std::move(*prepared), std::move(*carrier), request,
                                 parts.settings.default_headers, parts.watch));
}

}  // namespace

Client::Client(async::Clock& clock, ClientSettings settings, Connectors connectors)
    : clock_(&clock),
      settings_(std::move(settings)),
      connectors_(std::move(connectors)),
      pool_(std::make_shared<detail::ConnectionPool>(
          clock, detail::PoolSettings{settings_.pool_idle_timeout, settings_.max_idle_per_origin})) {}

Client::~Client() = default;

Awaitable<Result<Response>> Client::send(Request request) {
  auto response = co_await exchange(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error().error));
  co_return std::move(*response);
}

// A plain function: the URL is parsed here, once, unless the caller did;
// the exchange's coroutine holds only what lives across its waits.
Awaitable<std::expected<Response, Failure>> Client::exchange(Request&& request) {
  if (!request.target) {
    auto target = parse_target(request.url);
    if (!target) return at_once(failed(FailureKind::Refused, std::move(target.error())));
    request.target = std::move(*target);
  }
  return exchange_parsed(std::move(request));
}

Awaitable<std::expected<Response, Failure>> Client::exchange_parsed(Request request) {
  // One watch for every attempt: the request's deadline spans its redirects.
  detail::StepWatch watch(detail::Timing{clock_, settings_.read_timeout, std::nullopt, {}}, settings_.connect_timeout);
  if (const auto overall = request.overall_timeout ? request.overall_timeout : settings_.overall_timeout) {
    watch.timing().limit(*overall, "the request");
  }
  for (unsigned redirects = 0;; ++redirects) {
    // Made apart from its wait, so that nothing it was made from stays in this frame.
    auto attempting = attempt(AttemptParts{pool_, connectors_, settings_, watch}, request);
    auto sent = co_await std::move(attempting);
    if (!follow_redirect(request, sent, watch, redirects, settings_)) {
      // The request ends here: its URL moves into the response instead of a copy.
      if (sent) sent->detach(std::move(request.target->url));
      co_return std::move(sent);
    }
  }
}

}  // namespace kelvo::platform::http
