#include "platform/http/detail/request_body.hpp"

#include <fmt/format.h>

namespace kelvo::platform::http::detail {

Awaitable<std::expected<void, Failure>> send_streamed_body(StreamedBody& body, const Timing& timing, SendPiece send) {
  std::uint64_t sent = 0;
  for (;;) {
    auto piece = co_await timed(timing, body.next());
    if (!piece.result) {
      co_return std::unexpected(Failure{piece.timed_out ? FailureKind::Timeout : FailureKind::RequestBody,
                                        std::move(piece.result.error()).with_context("read request body")});
    }
    if (!*piece.result) break;
    std::string bytes = std::move(**piece.result);
    if (bytes.empty()) continue;
    sent += bytes.size();
    if (body.length && sent > *body.length) break;
    auto written = co_await timed(timing, send(std::move(bytes)));
    if (!written.result) {
      co_return std::unexpected(Failure{written.timed_out ? FailureKind::Timeout : FailureKind::Io,
                                        std::move(written.result.error()).with_context("send request body")});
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
