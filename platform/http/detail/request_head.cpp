#include "platform/http/detail/request_head.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "platform/http/detail/append_decimal.hpp"
#include "shared-types/quoted.hpp"

namespace kelvo::platform::http::detail {

namespace {

constexpr std::array<std::string_view, 4> kClientOwnedHeaders = {"Host", "Content-Length", "Transfer-Encoding",
                                                                 "Connection"};
// ": " and CRLF around each header; room for the length or chunked line and the blank line.
constexpr std::size_t kHeaderFraming = 4;
constexpr std::size_t kTrailerRoom = 48;
// The request line's and the Host header's fixed text: spaces, "://", " HTTP/1.1", "Host: " and CRLFs.
constexpr std::size_t kRequestLineRoom = 32;
// ":" and a port's digits after the host, in the request line and the Host header.
constexpr std::size_t kPortRoom = 6;
// Methods whose requests carry a length even without a body.
constexpr std::array<std::string_view, 3> kBodyMethods = {"POST", "PUT", "PATCH"};

// RFC 9110 token, checked in ASCII: std::isalnum asks the locale for every byte.
bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool has_control_character(std::string_view value) {
  return std::ranges::any_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

Result<void> check_header(const Header& header) {
  if (!is_token(header.name)) {
    return std::unexpected(Error(fmt::format("invalid header name {}", shared_types::quoted(header.name))));
  }
  if (has_control_character(header.value)) {
    return std::unexpected(Error(fmt::format("header {} holds a control character", header.name)));
  }
  if (std::ranges::any_of(kClientOwnedHeaders,
                          [&](std::string_view owned) { return same_header_name(owned, header.name); })) {
    return std::unexpected(Error(fmt::format("header {} is set by the HTTP client", header.name)));
  }
  return {};
}

// Plain appends: every request writes these, and a format string would be
// parsed again each time.
void append_header(std::string& out, const Header& header) {
  out += header.name;
  out += ": ";
  out += header.value;
  out += "\r\n";
}

// Calls `use` on each header `request` goes out with, in order, once all
// have passed their checks.
template <class Use>
Result<void> with_checked_headers(const Request& request, const std::vector<Header>& defaults, Use use) {
  if (!is_token(request.method)) {
    return std::unexpected(Error(fmt::format("invalid method {}", shared_types::quoted(request.method))));
  }
  for (const auto& header : defaults) {
    if (auto checked = check_header(header); !checked) return checked;
  }
  for (const auto& header : request.headers) {
    if (auto checked = check_header(header); !checked) return checked;
  }
  for (const auto& header : defaults) {
    if (!find_header(request.headers, header.name)) use(header);
  }
  for (const auto& header : request.headers) use(header);
  return {};
}

}  // namespace

Result<std::vector<Header>> checked_headers(const Request& request, const std::vector<Header>& defaults) {
  std::vector<Header> headers;
  auto checked = with_checked_headers(request, defaults, [&](const Header& header) { headers.push_back(header); });
  if (!checked) return std::unexpected(std::move(checked.error()));
  return headers;
}

std::optional<std::uint64_t> request_content_length(const Request& request) {
  if (request.streamed_body) return request.streamed_body->length;
  if (request.body) return request.body->size();
  if (std::ranges::find(kBodyMethods, request.method) != kBodyMethods.end()) return 0;
  return std::nullopt;
}

Result<void> serialize_request(const Request& request, const Target& target, const std::vector<Header>& defaults,
                               bool absolute_form, std::string& out) {
  // The headers are written straight from the request, not copied first, and
  // the whole message goes into one allocation where the estimate holds.
  std::size_t size = request.method.size() + target.request_target.size() + 2 * target.origin.host.size() +
                     kRequestLineRoom + 2 * kPortRoom + kTrailerRoom + (request.body ? request.body->size() : 0);
  if (absolute_form) size += target.origin.scheme.size();
  for (const auto& header : defaults) size += header.name.size() + header.value.size() + kHeaderFraming;
  for (const auto& header : request.headers) size += header.name.size() + header.value.size() + kHeaderFraming;
  out.clear();
  out.reserve(size);
  out += request.method;
  out += ' ';
  if (absolute_form) {
    out += target.origin.scheme;
    out += "://";
    target.origin.append_authority(out);
  }
  out += target.request_target;
  out += " HTTP/1.1\r\nHost: ";
  target.origin.append_authority(out);
  out += "\r\n";
  auto written = with_checked_headers(request, defaults, [&](const Header& header) { append_header(out, header); });
  if (!written) return std::unexpected(std::move(written.error()));
  if (const auto length = request_content_length(request)) {
    out += "Content-Length: ";
    append_decimal(out, *length);
    out += "\r\n";
  } else if (request.streamed_body) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  out += "\r\n";
  if (request.body) out += *request.body;
  return {};
}

}  // namespace kelvo::platform::http::detail
