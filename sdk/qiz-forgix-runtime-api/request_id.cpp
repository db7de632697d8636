#include "sdk/qiz-forgix-runtime-api/request_id.hpp"

namespace qiz::forgix::runtime_api {

// Header values are checked UTF-8 when they enter, so a first value that is
// not text never reaches here.
std::optional<std::string_view> extract_request_id(const Headers& headers) {
  for (std::string_view name : {"x-vorp-requestid", "x-vrx-request-id"}) {
    if (const HeaderValue* value = headers.get(name)) return value->as_str();
  }
  return std::nullopt;
}

}  // namespace qiz::forgix::runtime_api
