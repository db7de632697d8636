#pragma once

#include <cstddef>
#include <expected>
#include <limits>

#include "platform/async/asio.hpp"
#include "platform/bytes/bytes.hpp"
#include "sdk/qiz-forgix-types/sdk_body.hpp"

namespace qiz::forgix::types {

// Reads the whole body for callers that only want its bytes, waiting on the
// body's waker whenever it is not ready. One chunk comes back as it is;
// several are joined once. More than `limit` bytes end the read with the
// error "response body exceeded <limit> bytes": a peer must not be able to
// fill memory.
kelvo::platform::Awaitable<std::expected<kelvo::platform::bytes::Bytes, BoxError>> collect_body(
    SdkBody body, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace qiz::forgix::types
