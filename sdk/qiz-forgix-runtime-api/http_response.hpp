#pragma once

#include <cstdint>
#include <string>

#include "sdk/qiz-forgix-runtime-api/extensions.hpp"
#include "sdk/qiz-forgix-runtime-api/headers.hpp"
#include "sdk/qiz-forgix-types/sdk_body.hpp"

namespace qiz::forgix::runtime_api {

// The SDK's HTTP response.
struct HttpResponse {
  std::uint16_t status = 200;
  Headers headers;
  types::SdkBody body = types::SdkBody::empty();
  Extensions extensions{};
};

// Response { status: StatusCode(200), headers: {..}, body: .., extensions: Extensions { extensions_1x: Extensions } }
std::string debug_text(const HttpResponse& response);

}  // namespace qiz::forgix::runtime_api
