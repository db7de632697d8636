#include "sdk/qiz-forgix-runtime-api/http_error.hpp"

#include <fmt/format.h>

#include "platform/bytes/utf8.hpp"

namespace qiz::forgix::runtime_api {
namespace {


std::string_view kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::InvalidHeaderName: return "InvalidHeaderName";
    case HttpError::Kind::InvalidHeaderValue: return "InvalidHeaderValue";
    case HttpError::Kind::InvalidMethod: return "InvalidMethod";
    case HttpError::Kind::InvalidStatusCode: return "InvalidStatusCode";
    case HttpError::Kind::InvalidUri: return "InvalidUri";
    case HttpError::Kind::InvalidUriParts: return "InvalidUriParts";
    case HttpError::Kind::MissingAuthority: return "MissingAuthority";
    case HttpError::Kind::MissingScheme: return "MissingScheme";
    case HttpError::Kind::NonUtf8Header: return "NonUtf8Header";
  }
  return {};
}

}  // namespace

std::string HttpError::to_string() const {
  switch (kind_) {
    case Kind::InvalidHeaderName: return "invalid header name";
    case Kind::InvalidHeaderValue: return "invalid header value";
    case Kind::InvalidMethod: return "invalid HTTP method";
    case Kind::InvalidStatusCode: return "invalid HTTP status code";
    case Kind::InvalidUri: return "endpoint is not a valid URI";
    case Kind::InvalidUriParts: return "endpoint parts are not valid";
    case Kind::MissingAuthority: return "endpoint must contain authority";
    case Kind::MissingScheme: return "endpoint must contain scheme";
    case Kind::NonUtf8Header:
      return fmt::format("header value `{}` contains non-UTF8 octet at index {}", kelvo::platform::bytes::lossy_utf8(non_utf8_.value.view()),
                         non_utf8_.valid_up_to);
  }
  return {};
}

std::string debug_text(const HttpError& error) {
  std::string kind(kind_name(error.kind_));
  if (error.kind_ == HttpError::Kind::NonUtf8Header) {
    const auto& bad = error.non_utf8_;
    const std::string error_len = bad.invalid_length ? fmt::format("Some({})", *bad.invalid_length) : "None";
    kind = fmt::format("NonUtf8Header {{ error: Utf8Error {{ valid_up_to: {}, error_len: {} }}, value: [{}] }}",
                       bad.valid_up_to, error_len, fmt::join(bad.value.span(), ", "));
  }
  const std::string source = error.source_ ? "Some(" + error.source_->debug() + ")" : "None";
  return fmt::format("HttpError {{ kind: {}, source: {} }}", kind, source);
}

}  // namespace qiz::forgix::runtime_api
