/*
 * Adapts a body that is polled with a waker to a coroutine that returns one chunk per call. The
 * returned function keeps the body and a watch channel alive together; when a poll is pending it
 * waits on the channel, which the waker signals, and then polls again.
 */
#include "sdk/qiz-forgix-http-client/request_body.hpp"

#include <memory>

#include "platform/async/watch.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"

namespace qiz::forgix::http_client {

namespace {

using kelvo::platform::Awaitable;
using kelvo::platform::Result;

// The body and what wakes its reader.
struct Reading {
  explicit Reading(types::SdkBody body) : body(std::move(body)) {
    // The value stays 0 throughout; only the change of version carries the signal.
    auto [sender, receiver] = kelvo::platform::async::watch_channel<std::uint64_t>(0);
    auto shared_sender = std::make_shared<kelvo::platform::async::WatchSender<std::uint64_t>>(std::move(sender));
    // Owns the sender through the shared pointer, so a copy held by the body can still send.
    waker = [shared_sender] { shared_sender->send(0); };
    ready.emplace(std::move(receiver));
  }

  types::SdkBody body;
  types::Waker waker;
  std::optional<kelvo::platform::async::WatchReceiver<std::uint64_t>> ready;
};

}  // namespace

kelvo::platform::http::StreamedBody streamed_request_body(types::SdkBody body) {
  const auto hint = body.size_hint();
  // Bounds of 5 and 5 give a length of 5; bounds of 0 and 10, or no upper bound, give none.
  const std::optional<std::uint64_t> length = hint.upper && *hint.upper == hint.lower ? hint.upper : std::nullopt;
  auto reading = std::make_shared<Reading>(std::move(body));
  auto next = [reading]() -> Awaitable<Result<std::optional<std::string>>> {
    for (;;) {
      // A wake between this poll and the wait bumps the version the wait sees.
      auto poll = reading->body.poll_data(reading->waker);
      if (poll.is_pending()) {
        // A wake promises no data, hence the loop back to another poll.
        co_await reading->ready->changed();
        continue;
      }
      if (const auto* error = poll.error()) {
        co_return std::unexpected(kelvo::platform::Error(types::display_error_context(**error)));
      }
      if (poll.is_end()) co_return std::nullopt;
      co_return poll.item()->to_string();
    }
  };
  return kelvo::platform::http::StreamedBody{std::move(next), length};
}

}  // namespace qiz::forgix::http_client
