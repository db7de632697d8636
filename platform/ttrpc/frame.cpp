#include "platform/ttrpc/frame.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace kelvo::platform::ttrpc {

namespace asio = boost::asio;

namespace {

// Frames queued together go out in one write, up to this many: three buffers
// each, within the 64 Asio hands to one system call.
constexpr std::size_t kMaxGather = 21;

void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// What is left to write of a frame of which `written` bytes are on the wire: the rest of its header, then of its
// payload's two pieces.
std::array<asio::const_buffer, 3> unwritten(const std::array<std::uint8_t, kHeaderSize>& header, std::string_view head,
                                            std::string_view body, std::size_t written) {
  std::array<asio::const_buffer, 3> parts{asio::buffer(header), asio::buffer(head), asio::buffer(body)};
  for (auto& part : parts) {
    const std::size_t done = std::min(written, part.size());
    part += done;
    written -= done;
  }
  return parts;
}

std::uint32_t get_u32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& header) {
  std::array<std::uint8_t, kHeaderSize> bytes{};
  put_u32(bytes.data(), header.length);
  put_u32(bytes.data() + 4, header.stream_id);
  bytes[8] = header.type;
  bytes[9] = header.flags;
  return bytes;
}

FrameHeader decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  return FrameHeader{get_u32(bytes.data()), get_u32(bytes.data() + 4), bytes[8], bytes[9]};
}

std::string oversize_text(std::size_t length) {
  return fmt::format("message length {} exceed maximum message size of {}", length, kMaxPayload);
}

Status oversize_status(std::size_t length) { return Status(Code::ResourceExhausted, oversize_text(length)); }

TtrpcError socket_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return TtrpcError::eof();
  if (ec.category() == boost::system::system_category()) return TtrpcError::os(ec.value());
  return TtrpcError::socket(ec.message());
}

FrameWriter::FrameWriter(std::size_t queue_capacity)
    : FrameWriter(async::bounded_channel<Outgoing>(queue_capacity)) {}

Awaitable<TtrpcResult<void>> FrameWriter::send(std::uint32_t stream_id, MessageType type, std::uint8_t flags,
                                               std::string payload) {
  return queue(stream_id, type, flags, Outgoing{.owned = std::move(payload)});
}

Awaitable<TtrpcResult<void>> FrameWriter::send(std::uint32_t stream_id, MessageType type, std::uint8_t flags,
                                               SharedPayload payload) {
  return queue(stream_id, type, flags, Outgoing{.shared = std::move(payload)});
}

Awaitable<TtrpcResult<void>> FrameWriter::send(std::uint32_t stream_id, MessageType type, std::uint8_t flags,
                                               std::string head, std::string body) {
  return queue(stream_id, type, flags, Outgoing{.head = std::move(head), .owned = std::move(body)});
}

Awaitable<TtrpcResult<void>> FrameWriter::queue(std::uint32_t stream_id, MessageType type, std::uint8_t flags,
                                                Outgoing frame) {
  const std::size_t size = frame.head.size() + frame.body().size();
  if (size > kMaxPayload) co_return std::unexpected(TtrpcError::rpc_status(oversize_status(size)));
  frame.header = {static_cast<std::uint32_t>(size), stream_id, static_cast<std::uint8_t>(type), flags};
  if (auto done = write_or_queue(frame)) co_return std::move(*done);
  // The queue is full: wait for room behind it. The frame is counted already; a sender that is cancelled or finds
  // the writer closed takes its count back, or no later frame would be written by its sender again.
  struct Waiting {
    FrameWriter& writer;
    bool queued = false;
    ~Waiting() {
      if (!queued) writer.gave_up();
    }
  } waiting{*this};
  waiting.queued = co_await sender_.send(std::move(frame));
  if (!waiting.queued) co_return std::unexpected(TtrpcError::local_closed());
  co_return TtrpcResult<void>{};
}

std::optional<TtrpcResult<void>> FrameWriter::write_or_queue(Outgoing& frame) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(TtrpcError::local_closed());
  if (queued_ == 0 && socket_ != nullptr) {
    // Nothing goes before it: the socket takes it now, saving the write loop's turn.
    if (const auto ec = write_now(frame)) {
      close_locked(ec);
      return std::unexpected(socket_error(ec));
    }
    if (frame.written == kHeaderSize + frame.header.length) return TtrpcResult<void>{};
  }
  ++queued_;
  switch (sender_.try_send(std::move(frame))) {
    case async::TrySendResult::Sent:
      return TtrpcResult<void>{};
    case async::TrySendResult::Full:
      return std::nullopt;  // counted already, as it goes before any frame queued after it
    case async::TrySendResult::Closed:
      break;
  }
  --queued_;
  return std::unexpected(TtrpcError::local_closed());
}

boost::system::error_code FrameWriter::write_now(Outgoing& frame) {
  const auto header = encode_header(frame.header);
  const auto parts = unwritten(header, frame.head, frame.body(), frame.written);
  std::array<iovec, 3> vectors{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    vectors[i] = iovec{const_cast<void*>(parts[i].data()), parts[i].size()};
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = vectors.size();
  const ssize_t n = ::sendmsg(socket_->native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) {
    frame.written += static_cast<std::size_t>(n);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return boost::system::error_code(errno, boost::system::system_category());
  }
  return {};
}

void FrameWriter::close_locked(boost::system::error_code failure) {
  closed_ = true;
  socket_ = nullptr;
  if (failure && !failure_) failure_ = failure;
  receiver_.close();
}

void FrameWriter::start_writing(Socket& socket) {
  std::lock_guard lock(mutex_);
  if (!closed_) socket_ = &socket;
}

void FrameWriter::gave_up() {
  std::lock_guard lock(mutex_);
  --queued_;
}

void FrameWriter::written(std::size_t frames, boost::system::error_code failure) {
  std::lock_guard lock(mutex_);
  queued_ -= frames;
  if (failure) close_locked(failure);
}

boost::system::error_code FrameWriter::stop_writing() {
  std::lock_guard lock(mutex_);
  socket_ = nullptr;
  return failure_;
}

Awaitable<TtrpcResult<void>> FrameWriter::run(Socket& socket) {
  start_writing(socket);
  std::vector<Outgoing> frames;
  std::vector<std::array<std::uint8_t, kHeaderSize>> headers;
  std::vector<asio::const_buffer> buffers;
  frames.reserve(kMaxGather);
  headers.reserve(kMaxGather);
  buffers.reserve(3 * kMaxGather);
  while (auto first = co_await receiver_.receive()) {
    // What else is queued goes with it: one write for frames a sender queued in a row.
    frames.push_back(std::move(*first));
    while (frames.size() < kMaxGather) {
      auto next = receiver_.try_receive();
      if (!next) break;
      frames.push_back(std::move(*next));
    }
    headers.clear();
    buffers.clear();
    for (const Outgoing& frame : frames) headers.push_back(encode_header(frame.header));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      for (const auto& part : unwritten(headers[i], frames[i].head, frames[i].body(), frames[i].written)) {
        buffers.push_back(part);
      }
    }
    boost::system::error_code ec;
    // All of it per write call: Asio's default stops each call at 64 KiB,
    // which splits a 64 KiB payload into two writes and leaves a few bytes behind.
    const auto whole = [](const boost::system::error_code& failed, std::size_t) -> std::size_t {
      return failed ? 0 : std::numeric_limits<std::size_t>::max();
    };
    co_await asio::async_write(socket, buffers, whole, asio::redirect_error(asio::use_awaitable, ec));
    // Written payloads go now, not when the next frame comes.
    const std::size_t taken = frames.size();
    frames.clear();
    written(taken, ec);
    if (ec) break;
  }
  if (const auto failure = stop_writing()) co_return std::unexpected(socket_error(failure));
  co_return TtrpcResult<void>{};
}

void FrameWriter::close() {
  std::lock_guard lock(mutex_);
  close_locked({});
}

}  // namespace kelvo::platform::ttrpc
