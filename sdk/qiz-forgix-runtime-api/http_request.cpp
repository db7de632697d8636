#include "sdk/qiz-forgix-runtime-api/http_request.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::runtime_api {

std::optional<HttpRequest> HttpRequest::try_clone() const {
  std::optional<HttpRequest> clone;
  try_clone_into(clone);
  return clone;
}

void HttpRequest::try_clone_into(std::optional<HttpRequest>& out) const {
  auto cloned_body = body.try_clone();
  if (!cloned_body) {
    out.reset();
    return;
  }
  out.emplace(method, uri, headers, std::move(*cloned_body), extensions.clone_cloneable());
}

std::string debug_text(const HttpRequest& request) {
  return fmt::format("HttpRequest {{ method: {}, uri: {}, headers: {}, body: {} }}", types::quoted_text(request.method),
                     types::quoted_text(request.uri.as_str()), debug_text(request.headers), debug_text(request.body));
}

}  // namespace qiz::forgix::runtime_api
