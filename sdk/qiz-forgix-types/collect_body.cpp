#include "sdk/qiz-forgix-types/collect_body.hpp"

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "platform/async/watch.hpp"
#include "platform/bytes/segmented_buf.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::forgix::types {

kelvo::platform::Awaitable<std::expected<kelvo::platform::bytes::Bytes, BoxError>> collect_body(SdkBody body,
                                                                                          std::size_t limit) {
  auto [sender, ready] = kelvo::platform::async::watch_channel<std::uint64_t>(0);
  // Every wake bumps the watch's version; one that comes before the wait is
  // seen by it, so none is lost.
  auto shared_sender = std::make_shared<kelvo::platform::async::WatchSender<std::uint64_t>>(std::move(sender));
  const Waker waker = [shared_sender] { shared_sender->send(0); };
  kelvo::platform::bytes::SegmentedBuf chunks;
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
    chunks.push(std::move(*poll.item()));
  }
  co_return chunks.take_all();
}

}  // namespace qiz::forgix::types
