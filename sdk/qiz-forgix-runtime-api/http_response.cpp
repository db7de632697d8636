#include "sdk/qiz-forgix-runtime-api/http_response.hpp"

#include <fmt/format.h>

namespace qiz::forgix::runtime_api {

std::string debug_text(const HttpResponse& response) {
  return fmt::format("Response {{ status: StatusCode({}), headers: {}, body: {}, extensions: {} }}", response.status,
                     debug_text(response.headers), debug_text(response.body), debug_text(response.extensions));
}

}  // namespace qiz::forgix::runtime_api
