#include "platform/ttrpc/stream_slot.hpp"

#include "platform/async/timeout.hpp"

namespace kelvo::platform::ttrpc::detail {

StreamSlot::StreamSlot(std::size_t capacity) : receiver_(nullptr) {
  auto [sender, receiver] = async::bounded_channel<Inbound>(capacity);
  sender_.emplace(std::move(sender));
  receiver_ = std::move(receiver);
}

Awaitable<bool> StreamSlot::push(Inbound event, async::Clock& clock) {
  std::optional<async::ChannelSender<Inbound>> sender;
  {
    std::lock_guard lock(mutex_);
    sender = sender_;
  }
  if (!sender) co_return false;
  switch (sender->try_send(std::move(event))) {
    case async::TrySendResult::Sent: co_return true;
    case async::TrySendResult::Closed: co_return false;
    case async::TrySendResult::Full: break;
  }
  auto sent = co_await async::with_timeout(clock, kPushPatience, sender->send(std::move(event)));
  if (sent && *sent) co_return true;
  if (!sent) fail(TtrpcError::others("stream buffer full"));
  co_return false;
}

void StreamSlot::fail(TtrpcError error) {
  std::lock_guard lock(mutex_);
  if (!sender_) return;
  failure_ = std::move(error);
  sender_.reset();
}

Awaitable<TtrpcResult<Inbound>> StreamSlot::pop() {
  if (auto event = co_await receiver_.receive()) co_return std::move(*event);
  std::lock_guard lock(mutex_);
  if (failure_) co_return std::unexpected(*failure_);
  co_return Inbound::end();
}

}  // namespace kelvo::platform::ttrpc::detail
