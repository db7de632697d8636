/*
 * Presents one HTTP/2 stream as a ResponseSource. read_head comes first: it waits for the head and
 * settles exact_length, after which next_frame hands out the body piece by piece. Both wait as
 * steps of the watch and keep a failure in failure_.
 */
#include "platform/http/detail/http2_response.hpp"

#include <fmt/format.h>

namespace kelvo::platform::http::detail {

Http2Response::Http2Response(std::shared_ptr<Http2Connection> connection, std::unique_ptr<Http2Exchange> exchange,
                             StepWatch& watch, std::string method, const boost::urls::url& url)
    : ResponseSource(watch, std::move(method), url),
      connection_(std::move(connection)),
      exchange_(std::move(exchange)) {}

Awaitable<std::expected<void, Failure>> Http2Response::read_head() {
  auto head = co_await watch->step(exchange_->head());
  // Asked before the result is looked at, so that a step out of time is reported as Timeout, not
  // under the stream's own failure kind.
  if (watch->timed_out()) {
    failure_ = watch->expired().with_context(where());
    co_return std::unexpected(Failure{FailureKind::Timeout, *failure_});
  }
  if (!head) {
    failure_ = std::move(head.error()).with_context(where());
    co_return std::unexpected(Failure{exchange_->failure_kind(), *failure_});
  }
  if (status() > 999) {
    failure_ = Error(fmt::format("status {} outside 100 to 999", status())).with_context(where());
    co_return std::unexpected(Failure{FailureKind::Protocol, *failure_});
  }
  // A head that ended the stream has no body, whatever it announces.
  exact_length = exchange_->ended_at_head() ? std::optional<std::uint64_t>(0) : exchange_->content_length();
  co_return std::expected<void, Failure>{};
}

Awaitable<Result<std::optional<std::string>>> Http2Response::next_frame() {
  // A failed response stays failed: the kept error is returned again and the stream is not read.
  if (failure_) co_return std::unexpected(*failure_);
  auto data = co_await watch->step(exchange_->next_data());
  if (!data) {
    failure_ = std::move(data.error()).with_context(where());
    co_return std::unexpected(*failure_);
  }
  co_return std::move(*data);
}

}  // namespace kelvo::platform::http::detail
