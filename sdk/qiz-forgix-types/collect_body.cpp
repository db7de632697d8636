#include "sdk/qiz-forgix-types/collect_body.hpp"

#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/async/recycled.hpp"
#include "platform/async/watch.hpp"
#include "platform/bytes/segmented_buf.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::forgix::types {

kelvo::platform::Awaitable<std::expected<kelvo::platform::bytes::Bytes, BoxError>> collect_body(SdkBody body,
                                                                                          std::size_t limit) {
  auto [sender, ready] = kelvo::platform::async::watch_channel<std::uint64_t>(0);
  // Every wake bumps the watch's version; one that comes before the wait is
  // seen by it, so none is lost.
  auto shared_sender =
      kelvo::platform::async::make_recycled<kelvo::platform::async::WatchSender<std::uint64_t>>(std::move(sender));
  const Waker waker = [shared_sender] { shared_sender->send(0); };
  // One chunk is kept as it is; a buffer for joining (its deque allocates
  // even while empty) only from the second.
  std::optional<kelvo::platform::bytes::Bytes> first;
  std::optional<kelvo::platform::bytes::SegmentedBuf> joined;
  std::size_t collected = 0;
  for (;;) {
    auto poll = body.poll_data(waker);
    if (poll.is_pending()) {
      co_await ready.changed();
      continue;
    }
    if (const BoxError* error = poll.error()) co_return std::unexpected(*error);
    if (poll.is_end()) break;
    collected += poll.item()->size();
    if (collected > limit) co_return std::unexpected(text_error(fmt::format("response body exceeded {} bytes", limit)));
    if (poll.item()->empty()) continue;
    if (!first) {
      first = std::move(*poll.item());
      continue;
    }
    if (!joined) joined.emplace().push(std::move(*first));
    joined->push(std::move(*poll.item()));
  }
  if (joined) co_return joined->take_all();
  co_return first ? std::move(*first) : kelvo::platform::bytes::Bytes();
}

}  // namespace qiz::forgix::types
