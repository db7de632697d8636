/*
 * Pumps a streamed body piece by piece into a send callback, waiting for each send before reading
 * the next piece, and holds the total against the announced length.
 */
#include "platform/http/detail/request_body.hpp"

#include <fmt/format.h>

namespace kelvo::platform::http::detail {

Awaitable<std::expected<void, Failure>> send_streamed_body(StreamedBody& body, StepWatch& watch, SendPiece send) {
  std::uint64_t sent = 0;
  for (;;) {
    auto piece = co_await watch.step(body.next(), "read request body");
    if (watch.timed_out()) co_return std::unexpected(Failure{FailureKind::Timeout, watch.expired()});
    if (!piece) {
      co_return std::unexpected(
          Failure{FailureKind::RequestBody, std::move(piece.error()).with_context("read request body")});
    }
    if (!*piece) break;
    std::string bytes = std::move(**piece);
    // Only a missing piece ends the body; an empty one is skipped, since a zero-length chunk would
    // end a chunked message early.
    if (bytes.empty()) continue;
    sent += bytes.size();
    // Stops before the excess piece is sent: with 10 bytes announced, pieces of 6 and 5 make 11,
    // so only the 6 go out and the check after the loop reports "exceeds".
    if (body.length && sent > *body.length) break;
    auto written = co_await watch.step(send(std::move(bytes)), "send request body");
    if (watch.timed_out()) co_return std::unexpected(Failure{FailureKind::Timeout, watch.expired()});
    if (!written) {
      co_return std::unexpected(Failure{FailureKind::Io, std::move(written.error()).with_context("send request body")});
    }
  }
  if (body.length && sent != *body.length) {
    co_return std::unexpected(
        Failure{FailureKind::RequestBody,
                Error(fmt::format("the request body {} its announced length of {} bytes",
                                  sent > *body.length ? "exceeds" : "falls short of", *body.length))});
  }
  co_return std::expected<void, Failure>{};
}

}  // namespace kelvo::platform::http::detail
