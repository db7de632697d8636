#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/ttrpc/error.hpp"

namespace kelvo::platform::ttrpc::detail {

// Something that arrived for one stream.
struct Inbound {
  enum class Kind {
    Message,  // a Data frame's message
    End,      // the peer closed its side
    Reply,    // a Response frame: status and payload, the end of the stream
  };

  static Inbound message(std::string payload) { return Inbound(Kind::Message, std::move(payload), {}); }
  static Inbound end() { return Inbound(Kind::End, {}, {}); }
  static Inbound reply(Status status, std::string payload) {
    return Inbound(Kind::Reply, std::move(payload), std::move(status));
  }

  // Not an aggregate: g++ 12 destroys aggregate temporaries inside co_await twice.
  Inbound(Kind k, std::string p, Status s) : kind(k), payload(std::move(p)), status(std::move(s)) {}

  Kind kind;
  std::string payload;
  Status status;
};

// The inbound queue of one stream: the connection's reader pushes, the
// stream's owner pops. Bounded, because the protocol has no flow control: a
// reader that cannot queue within a second fails the stream instead of
// stalling every other stream on the connection.
class StreamSlot {
 public:
  static constexpr auto kPushPatience = std::chrono::seconds(1);

  explicit StreamSlot(std::size_t capacity);

  // False when the event could not be queued in time (the slot has then
  // failed with "stream buffer full") or the slot has ended.
  Awaitable<bool> push(Inbound event, async::Clock& clock);

  // Ends the queue after what it holds: pop() then yields `error`. The first end wins.
  void fail(TtrpcError error);

  // The next event; once the queue has ended and is drained, its error or End.
  Awaitable<TtrpcResult<Inbound>> pop();

 private:
  std::mutex mutex_;
  std::optional<async::ChannelSender<Inbound>> sender_;
  async::ChannelReceiver<Inbound> receiver_;
  std::optional<TtrpcError> failure_;
};

}  // namespace kelvo::platform::ttrpc::detail
