#pragma once

#include "platform/http/request.hpp"
#include "sdk/qiz-forgix-types/sdk_body.hpp"

namespace qiz::forgix::http_client {

// A streaming SDK body as the HTTP client sends it: its data as the body
// yields it (trailers are not sent), with its length when the body's size
// hint is exact. A body that fails fails the request.
kelvo::platform::http::StreamedBody streamed_request_body(types::SdkBody body);

}  // namespace qiz::forgix::http_client
