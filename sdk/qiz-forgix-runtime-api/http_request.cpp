#include "sdk/qiz-forgix-runtime-api/http_request.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::runtime_api {

std::optional<HttpRequest> HttpRequest::try_clone() const {
  auto cloned_body = body.try_clone();
  if (!cloned_body) return std::nullopt;
  return std::optional<HttpRequest>(std::in_place, method, uri, headers, std::move(*cloned_body),
                                    extensions.clone_cloneable());
}

std::string debug_text(const HttpRequest& request) {
  return fmt::format("HttpRequest {{ method: {}, uri: {}, headers: {}, body: {} }}", types::quoted_text(request.method),
                     types::quoted_text(request.uri.as_str()), debug_text(request.headers), debug_text(request.body));
}

}  // namespace qiz::forgix::runtime_api
