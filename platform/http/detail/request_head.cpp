#include "platform/http/detail/request_head.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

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
// Methods whose requests carry a length even without a body.
constexpr std::array<std::string_view, 3> kBodyMethods = {"POST", "PUT", "PATCH"};

// RFC 9110 token.
bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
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

void append_header(std::string& out, const Header& header) {
  fmt::format_to(std::back_inserter(out), "{}: {}\r\n", header.name, header.value);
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
  const std::string authority = target.origin.authority();
  // The headers are written straight from the request, not copied first, and
  // the whole message goes into one allocation where the estimate holds.
  std::size_t size = request.method.size() + target.request_target.size() + 2 * authority.size() + kRequestLineRoom +
                     kTrailerRoom + (request.body ? request.body->size() : 0);
  if (absolute_form) size += target.origin.scheme.size();
  for (const auto& header : defaults) size += header.name.size() + header.value.size() + kHeaderFraming;
  for (const auto& header : request.headers) size += header.name.size() + header.value.size() + kHeaderFraming;
  out.clear();
  out.reserve(size);
  if (absolute_form) {
    fmt::format_to(std::back_inserter(out), "{} {}://{}{} HTTP/1.1\r\nHost: {}\r\n", request.method,
                   target.origin.scheme, authority, target.request_target, authority);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, target.request_target,
                   authority);
  }
  auto written = with_checked_headers(request, defaults, [&](const Header& header) { append_header(out, header); });
  if (!written) return std::unexpected(std::move(written.error()));
  if (const auto length = request_content_length(request)) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *length);
  } else if (request.streamed_body) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  out += "\r\n";
  if (request.body) out += *request.body;
  return {};
}

}  // namespace kelvo::platform::http::detail
