#pragma once

#include <optional>
#include <string>

#include "sdk/qiz-forgix-runtime-api/extensions.hpp"
#include "sdk/qiz-forgix-runtime-api/headers.hpp"
#include "sdk/qiz-forgix-runtime-api/uri.hpp"
#include "sdk/qiz-forgix-types/sdk_body.hpp"

namespace qiz::forgix::runtime_api {

// The SDK's HTTP request: method, URI (replaceable as a whole), text
// headers, extensions and body.
struct HttpRequest {
  std::string method;
  Uri uri;
  Headers headers;
  types::SdkBody body = types::SdkBody::empty();
  Extensions extensions{};

  // A copy with a fresh body, headers keeping their sensitive marks; nothing
  // when the body cannot be produced again.
  std::optional<HttpRequest> try_clone() const;
  // The same copy made in `out` itself (emptied when the body cannot be
  // produced again): a checkpoint is taken on every call, and moving a
  // request moves its URL's 216-byte table. `out` must not hold this request.
  void try_clone_into(std::optional<HttpRequest>& out) const;
};

// HttpRequest { method: "GET", uri: "..", headers: {..}, body: .. } with secrets redacted.
std::string debug_text(const HttpRequest& request);

}  // namespace qiz::forgix::runtime_api
