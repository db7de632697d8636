#pragma once

#include <string>

#include "sdk/qiz-forgix-runtime-api/headers.hpp"
#include "sdk/qiz-forgix-runtime-api/uri.hpp"

namespace qiz::forgix::runtime_api {

// The SDK's HTTP request: method, URI (replaceable as a whole) and text
// headers. A copy keeps every header's sensitive mark.
struct HttpRequest {
  std::string method;
  Uri uri;
  Headers headers;
};

// HttpRequest { method: "GET", uri: "..", headers: {..} } with secrets redacted.
std::string debug_text(const HttpRequest& request);

}  // namespace qiz::forgix::runtime_api
