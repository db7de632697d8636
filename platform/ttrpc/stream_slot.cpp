/*
 * Implements a bounded queue between the coroutine that reads a connection and the owner of one
 * stream. Pushes go through try_queue(), which wakes the receiver; pops go through take_front()
 * and then wake waiting pushers. Both sides check the state under mutex_ and check it again after
 * each wait. A failure closes the queue to new events at once but leaves the queued ones to be
 * popped.
 */
#include "platform/ttrpc/stream_slot.hpp"

#include "platform/async/timeout.hpp"

namespace kelvo::platform::ttrpc::detail {

// With a capacity of 0 every push would find the slot full, so there is room for at least one
// event.
StreamSlot::StreamSlot(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

// Moves from `event` only on Yes, so after Full the caller can still wait with it.
StreamSlot::Queued StreamSlot::try_queue(Inbound& event, Woken& woken) {
  if (failure_) return Queued::Ended;
  if (queued() >= capacity_) return Queued::Full;
  // What was taken goes before the items would move to a larger block.
  if (head_ > 0 && items_.size() == items_.capacity()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  items_.push_back(std::move(event));
  receiver_.take_all(woken);
  return Queued::Yes;
}

Inbound StreamSlot::take_front() {
  // The moved-from item stays in front of head_ until the queue runs empty or try_queue() needs
  // its space.
  Inbound event = std::move(items_[head_++]);
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  }
  return event;
}

Awaitable<bool> StreamSlot::queue_when_room(Inbound event) {
  // Keeps the slot alive while this coroutine is suspended, even if its other owners let go.
  auto self = shared_from_this();
  for (;;) {
    // Declared before the lock so that it is destroyed after the mutex is released.
    Woken woken;
    std::unique_lock lock(mutex_);
    switch (try_queue(event, woken)) {
      case Queued::Yes:
        co_return true;
      case Queued::Ended:
        co_return false;
      case Queued::Full:
        break;
    }
    // Being woken is no promise of room, since another pusher may have taken it, so the loop tries
    // again.
    co_await pushers_.wait(std::move(lock), self);
  }
}

bool StreamSlot::try_push(Inbound& event) {
  Woken woken;
  std::lock_guard lock(mutex_);
  return try_queue(event, woken) == Queued::Yes;
}

Awaitable<bool> StreamSlot::push(Inbound event, async::Clock& clock) {
  {
    Woken woken;
    std::lock_guard lock(mutex_);
    switch (try_queue(event, woken)) {
      case Queued::Yes: co_return true;
      case Queued::Ended: co_return false;
      case Queued::Full: break;
    }
  }
  // The block above has released the mutex by now; queue_when_room() locks it again itself.
  auto queued = co_await async::with_timeout(clock, kPushPatience, queue_when_room(std::move(event)));
  if (queued && *queued) co_return true;
  // An empty result means the wait was given up, so the slot fails. A result of false means it had
  // already ended and keeps its first error.
  if (!queued) fail(TtrpcError::others("stream buffer full"));
  co_return false;
}

void StreamSlot::fail(TtrpcError error) {
  Woken woken;
  std::lock_guard lock(mutex_);
  if (failure_) return;
  failure_ = std::move(error);
  receiver_.take_all(woken);
  pushers_.take_all(woken);
}

Awaitable<TtrpcResult<Inbound>> StreamSlot::pop() {
  auto self = shared_from_this();
  for (;;) {
    Woken woken;
    std::unique_lock lock(mutex_);
    // Checked before failure_, so that events queued before the failure are still delivered.
    if (queued() > 0) {
      Inbound event = take_front();
      pushers_.take_all(woken);
      co_return event;
    }
    // Copied, not moved out, so that later pops report the same error.
    if (failure_) co_return std::unexpected(*failure_);
    co_await receiver_.wait(std::move(lock), self);
  }
}

std::optional<Inbound> StreamSlot::try_pop_message(bool piped) {
  Woken woken;
  std::lock_guard lock(mutex_);
  if (queued() == 0) return std::nullopt;
  // Looks at the kind before taking anything: an End or Reply at the front must stay for pop().
  const auto kind = items_[head_].kind;
  if (kind != Inbound::Kind::Message && (!piped || kind != Inbound::Kind::Piped)) return std::nullopt;
  std::optional<Inbound> event(take_front());
  pushers_.take_all(woken);
  return event;
}

}  // namespace kelvo::platform::ttrpc::detail
