#include "platform/ttrpc/frame.hpp"

#include <limits>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace kelvo::platform::ttrpc {

namespace asio = boost::asio;

namespace {

// Frames queued together go out in one write, up to this many: two buffers
// each, as many as Asio hands to one system call.
constexpr std::size_t kMaxGather = 32;

void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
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
  return queue(stream_id, type, flags, Outgoing{{}, std::move(payload), nullptr});
}

Awaitable<TtrpcResult<void>> FrameWriter::send(std::uint32_t stream_id, MessageType type, std::uint8_t flags,
                                               SharedPayload payload) {
  return queue(stream_id, type, flags, Outgoing{{}, std::string(), std::move(payload)});
}

Awaitable<TtrpcResult<void>> FrameWriter::queue(std::uint32_t stream_id, MessageType type, std::uint8_t flags,
                                                Outgoing frame) {
  const std::size_t size = frame.payload().size();
  if (size > kMaxPayload) co_return std::unexpected(TtrpcError::rpc_status(oversize_status(size)));
  frame.header = {static_cast<std::uint32_t>(size), stream_id, static_cast<std::uint8_t>(type), flags};
  const bool queued = co_await sender_.send(std::move(frame));
  if (!queued) co_return std::unexpected(TtrpcError::local_closed());
  co_return TtrpcResult<void>{};
}

Awaitable<TtrpcResult<void>> FrameWriter::run(Socket& socket) {
  std::vector<Outgoing> frames;
  std::vector<std::array<std::uint8_t, kHeaderSize>> headers;
  std::vector<asio::const_buffer> buffers;
  frames.reserve(kMaxGather);
  headers.reserve(kMaxGather);
  buffers.reserve(2 * kMaxGather);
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
      buffers.push_back(asio::buffer(headers[i]));
      buffers.push_back(asio::buffer(frames[i].payload()));
    }
    boost::system::error_code ec;
    // All of it per write call: Asio's default stops each call at 64 KiB,
    // which splits a 64 KiB payload into two writes and leaves a few bytes behind.
    const auto whole = [](const boost::system::error_code& failed, std::size_t) -> std::size_t {
      return failed ? 0 : std::numeric_limits<std::size_t>::max();
    };
    co_await asio::async_write(socket, buffers, whole, asio::redirect_error(asio::use_awaitable, ec));
    // Written payloads go now, not when the next frame comes.
    frames.clear();
    if (ec) {
      receiver_.close();
      co_return std::unexpected(socket_error(ec));
    }
  }
  co_return TtrpcResult<void>{};
}

void FrameWriter::close() { receiver_.close(); }

}  // namespace kelvo::platform::ttrpc
