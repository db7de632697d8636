#pragma once

#include <expected>

#include "platform/async/asio.hpp"
#include "platform/bytes/bytes.hpp"
#include "sdk/qiz-forgix-types/sdk_body.hpp"

namespace qiz::forgix::types {

// Reads the whole body for callers that only want its bytes, waiting on the
// body's waker whenever it is not ready. One chunk comes back as it is;
// several are joined once.
kelvo::platform::Awaitable<std::expected<kelvo::platform::bytes::Bytes, BoxError>> collect_body(SdkBody body);

}  // namespace qiz::forgix::types
