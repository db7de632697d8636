#include "platform/http/detail/http2_response.hpp"

#include <fmt/format.h>

namespace kelvo::platform::http::detail {

Http2Response::Http2Response(std::shared_ptr<Http2Connection> connection, std::unique_ptr<Http2Exchange> exchange,
                             Timing timing, std::string method, std::string url)
    : ResponseSource(timing, std::move(url)),
      connection_(std::move(connection)),
      exchange_(std::move(exchange)),
      where_(fmt::format("{} {}", method, this->url)) {}

Awaitable<std::expected<void, Failure>> Http2Response::read_head() {
  auto head = co_await timed(timing, exchange_->head());
  if (!head.result) {
    failure_ = std::move(head.result.error()).with_context(where_);
    co_return std::unexpected(Failure{head.timed_out ? FailureKind::Timeout : exchange_->failure_kind(), *failure_});
  }
  if (status() > 999) {
    failure_ = Error(fmt::format("status {} outside 100 to 999", status())).with_context(where_);
    co_return std::unexpected(Failure{FailureKind::Protocol, *failure_});
  }
  // A head that ended the stream has no body, whatever it announces.
  exact_length = exchange_->ended_at_head() ? std::optional<std::uint64_t>(0) : exchange_->content_length();
  co_return std::expected<void, Failure>{};
}

Awaitable<Result<std::optional<std::string>>> Http2Response::next_frame() {
  if (failure_) co_return std::unexpected(*failure_);
  auto data = co_await timed(timing, exchange_->next_data());
  if (!data.result) {
    failure_ = std::move(data.result.error()).with_context(where_);
    co_return std::unexpected(*failure_);
  }
  co_return std::move(*data.result);
}

}  // namespace kelvo::platform::http::detail
