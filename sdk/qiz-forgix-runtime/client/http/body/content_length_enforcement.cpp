#include "sdk/qiz-forgix-runtime/client/http/body/content_length_enforcement.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components_builder.hpp"

namespace qiz::forgix::runtime::client::http::body {

namespace {

namespace log = kelvo::platform::log;
using kelvo::platform::bytes::Bytes;

constexpr std::string_view kContentLengthTarget = "qiz_forgix_runtime::client::http::body::content_length_enforcement";

// Why a content-length header is not used; rendered into the warning.
enum class ParseErrorKind { Empty, InvalidDigit, PosOverflow };

struct ContentLengthParseError {
  std::optional<ParseErrorKind> kind;  // none: not exactly one header

  std::string debug() const {
    if (!kind) return "\"Found multiple content length headers. This is invalid\"";
    const char* name = *kind == ParseErrorKind::Empty          ? "Empty"
                       : *kind == ParseErrorKind::InvalidDigit ? "InvalidDigit"
                                                               : "PosOverflow";
    return fmt::format("ParseIntError {{ kind: {} }}", name);
  }
};

// An unsigned decimal with an optional leading '+'.
std::expected<std::uint64_t, ContentLengthParseError> parse_length(std::string_view text) {
  if (text.empty()) return std::unexpected(ContentLengthParseError{ParseErrorKind::Empty});
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(ContentLengthParseError{ParseErrorKind::InvalidDigit});
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    const bool all_digits = std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    return std::unexpected(
        ContentLengthParseError{all_digits ? ParseErrorKind::PosOverflow : ParseErrorKind::InvalidDigit});
  }
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(ContentLengthParseError{ParseErrorKind::InvalidDigit});
  }
  return value;
}

// The one content-length the response announces, when it announces exactly one.
std::optional<std::expected<std::uint64_t, ContentLengthParseError>> announced_length(
    const runtime_api::Headers& headers) {
  const auto values = headers.get_all("content-length");
  if (values.empty()) return std::nullopt;
  if (values.size() != 1) return std::unexpected(ContentLengthParseError{});
  return parse_length(values.front().as_str());
}

}  // namespace

std::string ContentLengthError::to_string() const {
  return fmt::format("Invalid Content-Length: Expected {} bytes but {} bytes were received", expected, received);
}

std::string debug_text(const ContentLengthError& error) {
  return fmt::format("ContentLengthError {{ expected: {}, received: {} }}", error.expected, error.received);
}

types::SdkBody LengthCheckingBody::wrap(types::SdkBody body, std::uint64_t expected_length) {
  return std::move(body).map([expected_length](types::SdkBody inner) {
    return types::SdkBody::from_stream(std::make_unique<LengthCheckingBody>(std::move(inner), expected_length));
  });
}

types::Poll<types::Frame> LengthCheckingBody::poll_frame(const types::Waker& waker) {
  types::Poll<types::Frame> frame = body_.poll_frame(waker);
  if (frame.is_end()) {
    if (received_ == expected_length_) return frame;
    return types::box_error(ContentLengthError{expected_length_, received_});
  }
  if (auto* item = frame.item()) {
    if (const auto* data = std::get_if<Bytes>(&item->kind)) received_ += data->size();
  }
  return frame;
}

runtime_api::HookResult EnforceContentLengthInterceptor::read_before_transmit(runtime_api::ReadRequestView view,
                                                                              const Components&, Bag& cfg) const {
  if (view.request().method == "GET") cfg.interceptor_state().store_put(EnableContentLengthEnforcement{});
  return {};
}

runtime_api::HookResult EnforceContentLengthInterceptor::modify_before_deserialization(
    runtime_api::ResponseViewMut view, const Components&, Bag& cfg) const {
  if (!cfg.load<EnableContentLengthEnforcement>()) return {};
  const log::Span& span = runtime_api::call_span(cfg);
  runtime_api::HttpResponse& response = view.response_mut();
  const auto length = announced_length(response.headers);
  if (!length) {
    log::log_in(span, log::Level::Trace, kContentLengthTarget, {},
                "No content length header was set. Will not validate content length");
    return {};
  }
  if (!*length) {
    log::log_in(span, log::Level::Warn, kContentLengthTarget, {{"err", length->error().debug()}},
                "could not parse content length from content-length header. This header will be ignored");
    return {};
  }
  // The field is rendered only for a record that is written.
  if (log::log_enabled(log::Level::Trace, kContentLengthTarget)) {
    log::log_in(span, log::Level::Trace, kContentLengthTarget, {{"expected_length", std::to_string(**length)}},
                "Wrapping response body in content-length enforcement.");
  }
  response.body = LengthCheckingBody::wrap(response.body.take(), **length);
  return {};
}

std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> EnforceContentLengthRuntimePlugin::runtime_components(
    const runtime_api::RuntimeComponentsBuilder&) const {
  static const auto components = [] {
    auto builder = std::make_shared<runtime_api::RuntimeComponentsBuilder>("EnforceContentLength");
    builder->with_interceptor(
        runtime_api::SharedInterceptor::permanent(std::make_shared<const EnforceContentLengthInterceptor>()));
    return std::shared_ptr<const runtime_api::RuntimeComponentsBuilder>(std::move(builder));
  }();
  return components;
}

}  // namespace qiz::forgix::runtime::client::http::body
