#include "sdk/qiz-forgix-http-client/adapter.hpp"

#include <array>
#include <chrono>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/bytes/bytes.hpp"
#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-async/race.hpp"
#include "sdk/qiz-forgix-http-client/connector_errors.hpp"
#include "sdk/qiz-forgix-http-client/request_body.hpp"
#include "sdk/qiz-forgix-http-client/response_body.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/connection_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/headers.hpp"
#include "sdk/qiz-forgix-runtime-api/http_timeout_error.hpp"

namespace qiz::forgix::http_client {

namespace {

namespace asio = boost::asio;
namespace http = kelvo::platform::http;
using kelvo::platform::Awaitable;
using runtime_api::ConnectorError;
using runtime_api::ConnectorErrorKind;
using runtime_api::HttpError;
using CallResult = std::expected<runtime_api::HttpResponse, ConnectorError>;
using Exchanged = std::expected<http::Response, http::Failure>;
using TimingCell = runtime_api::client::http::telemetry::CaptureHttpAttemptTelemetry;

constexpr std::string_view kAdapterLogTarget = "qiz_forgix_http_client::client::http";

// Headers the HTTP client writes itself, from the URL and the body.
constexpr std::array<std::string_view, 4> kClientOwned = {"host", "content-length", "transfer-encoding", "connection"};

ConnectorError connector_error(ConnectorErrorKind kind, types::BoxError source) {
  return ConnectorError(std::move(kind), std::move(source), runtime_api::ConnectionStatus{});
}

ConnectorError user_error(HttpError error) {
  return connector_error({ConnectorErrorKind::User{}}, types::box_error(std::move(error)));
}

// Why the client must not send `request`: a method it would write verbatim
// that is invalid, or a URI naming no host. Checked before anything is sent;
// a scheme the connector does not serve fails when the client targets it.
std::optional<ConnectorError> refusal(const runtime_api::HttpRequest& request) {
  if (!runtime_api::is_header_name(request.method)) return user_error(HttpError(HttpError::Kind::InvalidMethod));
  const auto& uri = request.uri.parsed();
  if (!uri.has_scheme() || !uri.has_authority() || uri.host().empty()) {
    return user_error(HttpError(HttpError::Kind::InvalidUri));
  }
  return std::nullopt;
}

// The request as the HTTP client takes it, to `target`. Its one return lets
// the request be built in place: a request is large, and moving it copies
// its URL.
http::Request to_client_request(runtime_api::HttpRequest& request, http::Target&& target) {
  http::Request converted(request.method, std::move(target));
  std::size_t values = 0;
  for (const auto& entry : request.headers.entries()) values += entry.values.size();
  converted.headers.reserve(values);
  for (const auto& entry : request.headers.entries()) {
    if (std::ranges::find(kClientOwned, entry.name) != kClientOwned.end()) continue;
    for (const auto& value : entry.values) converted.headers.push_back({entry.name, std::string(value.as_str())});
  }
  if (const auto& body = request.body.bytes(); !body) {
    converted.streamed_body = streamed_request_body(request.body.take());
  } else if (!body->empty()) {
    converted.body = body->to_string();
  }
  return converted;
}

std::string socket_address(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

runtime_api::ConnectionMetadata metadata_of(const http::CapturedConnection& connection) {
  const auto& info = connection.info();
  runtime_api::ConnectionMetadata metadata;
  metadata.is_proxied = info.proxied;
  if (info.remote) metadata.remote_addr = socket_address(*info.remote);
  if (info.local) metadata.local_addr = socket_address(*info.local);
  metadata.poison_fn = std::make_shared<const runtime_api::ConnectionMetadata::PoisonFn>(
      [connection](const kelvo::platform::log::Span& span) {
        if (!connection.poison()) {
          kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Trace, kAdapterLogTarget, {},
                                       "no connection existed to poison");
        }
      });
  return metadata;
}

// Lets the request's CaptureForgixConnection see the connection the pool
// hands this request, once it has.
void capture_connection(http::Request& request, const runtime_api::CaptureForgixConnection& capture) {
  struct Cell {
    std::mutex mutex;
    std::optional<http::CapturedConnection> connection;
  };
  auto cell = std::make_shared<Cell>();
  request.capture = [cell](const http::CapturedConnection& connection) {
    std::lock_guard lock(cell->mutex);
    cell->connection = connection;
  };
  capture.set_connection_retriever([cell]() -> std::optional<runtime_api::ConnectionMetadata> {
    std::lock_guard lock(cell->mutex);
    if (!cell->connection) return std::nullopt;
    return metadata_of(*cell->connection);
  });
}

// The SDK's response over the client's, its body read on `executor`:
// headers that are not UTF-8 fail it.
CallResult to_sdk_response(http::Response response, const asio::any_io_executor& executor) {
  auto head = response.take_head();
  // The names and values are slices of the head's one text, shared, not copied.
  const kelvo::platform::bytes::Bytes text(std::move(head.text));
  runtime_api::Headers headers;
  headers.reserve(head.fields.size());
  for (const auto& field : head.fields) {
    auto value = runtime_api::HeaderValue::from_raw({text.slice(field.value_at, field.value_at + field.value_size)});
    const std::string_view name = text.view().substr(field.name_at, field.name_size);
    auto appended = value ? headers.append(name, std::move(*value))
                          : std::expected<void, HttpError>(std::unexpected(value.error()));
    if (!appended) {
      return std::unexpected(
          connector_error({ConnectorErrorKind::Other{std::nullopt}}, types::box_error(appended.error())));
    }
  }
  const auto status = static_cast<std::uint16_t>(response.status());
  // Built whole: a default response would make an empty body only to replace it.
  return runtime_api::HttpResponse{status, std::move(headers),
                                   types::SdkBody::from_stream(response_body_stream(std::move(response), executor))};
}

types::Duration elapsed_between(const types::SystemTime& start, const types::SystemTime& end) {
  const auto nanos = std::chrono::seconds(end.seconds - start.seconds) +
                     std::chrono::nanoseconds(static_cast<std::int64_t>(end.nanos) - start.nanos);
  return types::Duration::from_chrono(nanos);
}

// An error the call knows before it sends anything, given when awaited.
Awaitable<CallResult> failed_call(ConnectorError error) { co_return std::unexpected(std::move(error)); }

// The call's outcome from the exchange's, and the time it took into the cell.
CallResult finish_call(const Adapter::Parts& parts, std::optional<Exchanged> exchanged,
                       const asio::any_io_executor& executor, const std::optional<TimingCell>& timing_cell,
                       types::SystemTime start, const kelvo::platform::log::Span& span) {
  CallResult result = [&]() -> CallResult {
    if (!exchanged) {
      return std::unexpected(
          connector_error({ConnectorErrorKind::Timeout{}},
                          types::box_error(runtime_api::HttpTimeoutError(
                              runtime_api::HttpTimeoutError::kRead, parts.read_timeout.value_or(types::Duration{})))));
    }
    if (!*exchanged) return std::unexpected(to_connector_error(exchanged->error(), parts.connect_timeout, span));
    return to_sdk_response(std::move(**exchanged), executor);
  }();
  if (timing_cell) {
    const auto end = parts.time_source->now();
    if (end >= start) timing_cell->set_connection_acquire_duration(elapsed_between(start, end));
  }
  return result;
}

// The exchange awaited within the read timeout, when set; `span` is the call's.
Awaitable<CallResult> await_exchange(const Adapter::Parts& parts, Awaitable<Exchanged> exchange,
                                     std::optional<TimingCell> timing_cell, types::SystemTime start,
                                     kelvo::platform::log::Span span) {
  // Nothing when the read timeout ran out first.
  std::optional<Exchanged> exchanged;
  if (parts.read_timeout) {
    async::RaceSleep sleep = async::sleep_for_race(*parts.sleep, *parts.read_timeout);
    exchanged = co_await async::race_sleep(std::move(exchange), std::move(sleep));
  } else {
    exchanged = co_await std::move(exchange);
  }
  const auto executor = co_await asio::this_coro::executor;
  co_return finish_call(parts, std::move(exchanged), executor, timing_cell, start, span);
}

}  // namespace

std::string Adapter::debug() const {
  return fmt::format("Adapter {{ client: \"** pooled HTTP client **\", proxy_matcher: {} }}",
                     parts_.proxy_matcher ? "Some(ProxyMatcher)" : "None");
}

// A plain function: the request is converted here, and the coroutine that
// awaits the exchange holds only what it needs after it, a frame small
// enough for Asio to recycle.
Awaitable<CallResult> Adapter::call(runtime_api::HttpRequest request) const {
  std::optional<TimingCell> timing_cell;
  if (const auto* cell = request.extensions.get<TimingCell>()) timing_cell = *cell;
  const auto start = timing_cell ? parts_.time_source->now() : types::SystemTime{};

  if (auto refused = refusal(request)) return failed_call(std::move(*refused));
  const kelvo::platform::log::Span& span = runtime_api::call_span(request.extensions);
  // The URL goes over parsed, not as a text the client would parse again,
  // and handed over rather than copied: the call needs the URI no more.
  auto target = http::make_target(std::move(request.uri).take_parsed());
  if (!target) {
    return failed_call(to_connector_error({http::FailureKind::Refused, std::move(target.error())}, {}, span));
  }
  auto converted = to_client_request(request, std::move(*target));
  converted.span = span;
  const auto& url = converted.target->url;
  if (parts_.proxy_matcher && url.scheme() == "http" && !request.headers.contains("proxy-authorization")) {
    if (auto via = parts_.proxy_matcher->intercept(url); via && via->basic_authorization) {
      converted.headers.push_back({"proxy-authorization", *via->basic_authorization});
      kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Debug, kAdapterLogTarget, {},
                                   "added proxy authentication header for {}", url.buffer());
    }
  }
  if (const auto* capture = request.extensions.get<runtime_api::CaptureForgixConnection>()) {
    capture_connection(converted, *capture);
  }
  return await_exchange(parts_, parts_.client->exchange(std::move(converted)), std::move(timing_cell), start, span);
}

}  // namespace qiz::forgix::http_client
