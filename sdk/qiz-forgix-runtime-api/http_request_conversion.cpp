#include "sdk/qiz-forgix-runtime-api/http_request_conversion.hpp"

#include <utility>

namespace qiz::forgix::runtime_api {

std::expected<HttpRequest, HttpError> to_sdk_request(kelvo::platform::http::Request request) {
  // A method is a token (RFC 9110 section 9.1), as a header name is.
  if (!is_header_name(request.method)) return std::unexpected(HttpError(HttpError::Kind::InvalidMethod));
  auto uri = Uri::parse(request.url);
  if (!uri) return std::unexpected(std::move(uri.error()));
  HttpRequest converted{std::move(request.method), std::move(*uri), {}};
  for (auto& header : request.headers) {
    auto value = HeaderValue::from_text(std::move(header.value));
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto appended = converted.headers.append(header.name, std::move(*value)); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }
  if (request.body)
    converted.body = types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes(std::move(*request.body)));
  return converted;
}

}  // namespace qiz::forgix::runtime_api
