#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/http/detail/timing.hpp"
#include "platform/http/failure.hpp"
#include "platform/http/request.hpp"

namespace kelvo::platform::http::detail {

// Sends one piece of a streamed body on the connection.
using SendPiece = std::function<Awaitable<Result<void>>(std::string piece)>;

// Reads `body` to its end, each read a step of `watch`, handing every
// non-empty piece to `send`. A body that fails, or whose pieces do not add
// up to its announced length, fails as RequestBody; a send that fails as Io
// (Timeout when its time ran out).
Awaitable<std::expected<void, Failure>> send_streamed_body(StreamedBody& body, StepWatch& watch, SendPiece send);

}  // namespace kelvo::platform::http::detail
