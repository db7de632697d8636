#pragma once

#include <optional>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/headers.hpp"

namespace qiz::forgix::runtime_api {

// The request id a service put in its response: "x-vorp-requestid", else
// "x-vrx-request-id"; only a header's first value counts.
std::optional<std::string_view> extract_request_id(const Headers& headers);

}  // namespace qiz::forgix::runtime_api
