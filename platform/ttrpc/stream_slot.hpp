#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include <boost/container/small_vector.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/detail/wait_queue.hpp"
#include "platform/ttrpc/error.hpp"

namespace kelvo::platform::ttrpc::detail {

// Something that arrived for one stream.
struct Inbound {
  enum class Kind {
    Message,  // a Data frame's message
    End,      // the peer closed its side
    Reply,    // a Response frame: status and payload, the end of the stream
    Piped,    // a Data frame's message whose one bytes field, `size` bytes, went into the stream's pipe
  };

  static Inbound message(std::string payload) { return Inbound(Kind::Message, std::move(payload), {}); }
  static Inbound end() { return Inbound(Kind::End, {}, {}); }
  static Inbound piped(std::size_t size) {
    Inbound event(Kind::Piped, {}, {});
    event.size = size;
    return event;
  }
  static Inbound reply(Status status, std::string payload) {
    return Inbound(Kind::Reply, std::move(payload), std::move(status));
  }

  // Not an aggregate: g++ 12 destroys aggregate temporaries inside co_await twice.
  Inbound(Kind k, std::string p, Status s) : kind(k), payload(std::move(p)), status(std::move(s)) {}

  Kind kind;
  std::string payload;
  Status status;
  std::size_t size = 0;  // Piped
};

// The inbound queue of one stream: the connection's reader pushes, the
// stream's owner pops. Bounded, because the protocol has no flow control: a
// reader that cannot queue within a second fails the stream instead of
// stalling every other stream on the connection. A unary call's slot holds
// its one reply without allocating.
class StreamSlot : public std::enable_shared_from_this<StreamSlot> {
 public:
  static constexpr auto kPushPatience = std::chrono::seconds(1);

  explicit StreamSlot(std::size_t capacity);

  // False when the event could not be queued in time (the slot has then
  // failed with "stream buffer full") or the slot has ended.
  Awaitable<bool> push(Inbound event, async::Clock& clock);

  // Queues `event` if there is room now; false (and `event` untouched) when
  // the slot is full or has ended.
  bool try_push(Inbound& event);

  // Ends the queue after what it holds: pop() then yields `error`, and a push
  // waiting for room gives up. The first end wins.
  void fail(TtrpcError error);

  // The next event; once the queue has ended and is drained, its error or End.
  Awaitable<TtrpcResult<Inbound>> pop();

  // The next event if it is a message queued now (piped bytes too when
  // `piped`); none otherwise, without waiting: an end or failure stays for pop().
  std::optional<Inbound> try_pop_message(bool piped = false);

 private:
  enum class Queued { Yes, Full, Ended };
  using Woken = async::detail::WaitQueue<>::Woken;

  // Needs mutex_ held; `woken` must outlive the lock.
  Queued try_queue(Inbound& event, Woken& woken);
  // Waits for room, then queues `event`; false once the slot has ended.
  Awaitable<bool> queue_when_room(Inbound event);

  // Needs mutex_ held.
  std::size_t queued() const { return items_.size() - head_; }
  Inbound take_front();

  const std::size_t capacity_;
  std::mutex mutex_;
  // Oldest first from head_ on: a pop moves head_ instead of every item behind it.
  boost::container::small_vector<Inbound, 1> items_;
  std::size_t head_ = 0;
  std::optional<TtrpcError> failure_;  // set once the slot has ended
  async::detail::WaitQueue<> receiver_;
  async::detail::WaitQueue<> pushers_;
};

}  // namespace kelvo::platform::ttrpc::detail
