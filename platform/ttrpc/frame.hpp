#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/channel.hpp"
#include "platform/ttrpc/error.hpp"

// The ttrpc frame: a 10-byte header (payload length and stream id, both
// big-endian 32-bit, then type and flags) and the payload.
namespace kelvo::platform::ttrpc {

using Socket = boost::asio::local::stream_protocol::socket;

inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::uint32_t kMaxPayload = 4u << 20;

// A message sent as it is, without a copy, by a sender that may send it again.
using SharedPayload = std::shared_ptr<const std::string>;

enum class MessageType : std::uint8_t { Request = 1, Response = 2, Data = 3 };

// Flags say what the receiver gets: "remote closed" means the sender will send nothing more.
inline constexpr std::uint8_t kFlagRemoteClosed = 0x01;
inline constexpr std::uint8_t kFlagRemoteOpen = 0x02;
inline constexpr std::uint8_t kFlagNoData = 0x04;

struct FrameHeader {
  std::uint32_t length = 0;
  std::uint32_t stream_id = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
};

std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& header);
FrameHeader decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

// "message length <n> exceed maximum message size of 4194304".
std::string oversize_text(std::size_t length);
// The RESOURCE_EXHAUSTED status for a payload of `length` bytes.
Status oversize_status(std::size_t length);

struct Frame {
  FrameHeader header;
  std::string payload;
  // The payload was over the limit: it was read and dropped, and `payload` is empty.
  bool oversized = false;
};

// Reads the next frame. An oversized payload is consumed in small pieces and
// never held in memory, so the connection stays in step. The end of the
// connection between frames is Eof; inside a frame it is an error.
Awaitable<TtrpcResult<Frame>> read_frame(Socket& socket);

// Writes whole frames, one after another, from any number of senders. A
// frame sent while nothing is queued or being written goes to the socket at
// once, in the sender's own call, as far as the socket takes it without
// waiting; the rest, and every frame sent behind others, queues until the
// write loop takes it, so a sender that is cancelled never leaves half a frame
// on the wire.
class FrameWriter {
 public:
  explicit FrameWriter(std::size_t queue_capacity = 256);

  // Writes or queues a frame; refuses a payload over the limit (nothing is
  // written) and fails once the writer is closed.
  Awaitable<TtrpcResult<void>> send(std::uint32_t stream_id, MessageType type, std::uint8_t flags,
                                    std::string payload);
  // The same for a payload that stays shared until it is written.
  Awaitable<TtrpcResult<void>> send(std::uint32_t stream_id, MessageType type, std::uint8_t flags,
                                    SharedPayload payload);
  // The same for a payload in two pieces, `head` then `body`, written one after the other without being joined.
  Awaitable<TtrpcResult<void>> send(std::uint32_t stream_id, MessageType type, std::uint8_t flags, std::string head,
                                    std::string body);

  // Writes queued frames to `socket` until it is closed and they are all
  // written, or a write fails. Senders write to `socket` themselves while it runs.
  Awaitable<TtrpcResult<void>> run(Socket& socket);

  // Refuses further frames; those already queued are still written. Once it
  // returns, no sender writes to the socket any more.
  void close();

 private:
  // The payload is `head` and then `owned`, or `shared` when that is set.
  struct Outgoing {
    FrameHeader header{};
    std::string head{};
    std::string owned{};
    SharedPayload shared{};
    std::size_t written = 0;  // bytes of the frame a sender wrote before queueing the rest

    std::string_view body() const { return shared ? std::string_view(*shared) : std::string_view(owned); }
  };

  Awaitable<TtrpcResult<void>> queue(std::uint32_t stream_id, MessageType type, std::uint8_t flags, Outgoing frame);
  // Writes `frame` now when nothing goes before it, or queues it; none, having queued nothing, when the queue is full.
  std::optional<TtrpcResult<void>> write_or_queue(Outgoing& frame);
  // Writes what the socket takes of `frame` now; an error when the socket failed. Needs mutex_ held.
  boost::system::error_code write_now(Outgoing& frame);
  // Stops the writer, with `failure` when a write failed. Needs mutex_ held.
  void close_locked(boost::system::error_code failure);
  // The write loop's steps: it begins, it has written `frames` (or failed), it ends with the failure if any.
  void start_writing(Socket& socket);
  void written(std::size_t frames, boost::system::error_code failure);
  // A sender waiting behind a full queue ended without queueing its frame.
  void gave_up();
  boost::system::error_code stop_writing();

  explicit FrameWriter(std::pair<async::ChannelSender<Outgoing>, async::ChannelReceiver<Outgoing>> channel)
      : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

  async::ChannelSender<Outgoing> sender_;
  async::ChannelReceiver<Outgoing> receiver_;

  // Held while a sender writes to the socket, and to queue behind what is queued.
  std::mutex mutex_;
  Socket* socket_ = nullptr;  // while the write loop runs
  std::size_t queued_ = 0;    // frames queued and not yet written whole
  bool closed_ = false;
  boost::system::error_code failure_;
};

// The error for a failed socket operation.
TtrpcError socket_error(const boost::system::error_code& ec);

}  // namespace kelvo::platform::ttrpc
