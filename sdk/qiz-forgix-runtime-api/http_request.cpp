#include "sdk/qiz-forgix-runtime-api/http_request.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::runtime_api {

std::string debug_text(const HttpRequest& request) {
  return fmt::format("HttpRequest {{ method: {}, uri: {}, headers: {} }}", types::quoted_text(request.method),
                     types::quoted_text(request.uri.as_str()), debug_text(request.headers));
}

}  // namespace qiz::forgix::runtime_api
