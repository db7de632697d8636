#include "platform/ttrpc/frame_reader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

namespace kelvo::platform::ttrpc {

namespace asio = boost::asio;

namespace {

// An oversized payload is dropped through a scratch buffer of this size.
constexpr std::size_t kDiscardPiece = 64 * 1024;

// A payload this large is read straight into its string, however much of it
// the buffer holds: a read ahead into the next one would cost a copy of it out
// of the buffer, and again for each large payload after it.
constexpr std::size_t kLargePayload = 16 * 1024;

}  // namespace

FrameReader::FrameReader(Socket& socket, std::size_t read_ahead)
    : socket_(socket),
      capacity_(read_ahead),
      buffer_(read_ahead > 0 ? std::make_unique_for_overwrite<char[]>(read_ahead) : nullptr) {}

Awaitable<boost::system::error_code> FrameReader::take(char* out, std::size_t size, bool straight) {
  while (size > 0) {
    if (buffered() == 0) {
      boost::system::error_code ec;
      begin_ = 0;
      if (straight || size >= capacity_) {
        // Straight into `out`, and the next frame's header into the buffer by the same read: no more, as what
        // follows a large payload is most likely another, which goes straight into its own string in turn.
        const Parts parts{asio::buffer(out, size), asio::buffer(buffer_.get(), std::min(capacity_, kHeaderSize))};
        const std::size_t n = co_await read_straight(parts, size, ec);
        end_ = n > size ? n - size : 0;
        co_return ec;
      }
      end_ = co_await socket_.async_read_some(asio::buffer(buffer_.get(), capacity_),
                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
    }
    const std::size_t piece = copy_buffered(out, size);
    out += piece;
    size -= piece;
  }
  co_return boost::system::error_code();
}

std::size_t FrameReader::read_now(const Parts& parts, boost::system::error_code& ec) {
  std::array<iovec, 2> vectors{iovec{parts[0].data(), parts[0].size()}, iovec{parts[1].data(), parts[1].size()}};
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = vectors.size();
  const ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0) {
    ec = asio::error::eof;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  return 0;
}

Awaitable<std::size_t> FrameReader::read_straight(Parts parts, std::size_t at_least, boost::system::error_code& ec) {
  std::size_t n = 0;
  if (reads_now_ < kReadsNow) {
    n = read_now(parts, ec);
    if (ec) co_return 0;
  }
  if (n >= at_least) {
    ++reads_now_;
    co_return n;
  }
  // This read waits through the reactor, where other work has its turn.
  reads_now_ = 0;
  std::size_t skip = n;
  for (auto& part : parts) {
    const std::size_t filled = std::min(skip, part.size());
    part += filled;
    skip -= filled;
  }
  // At least the rest, with no cap on a call: Asio's transfer_at_least stops each at 64 KiB, which would
  // take a 64 KiB message and its few bytes of framing in two reads.
  const std::size_t rest = at_least - n;
  const auto until_rest = [rest](const boost::system::error_code& failed, std::size_t got) -> std::size_t {
    return failed || got >= rest ? 0 : std::numeric_limits<std::size_t>::max();
  };
  n += co_await asio::async_read(socket_, parts, until_rest, asio::redirect_error(asio::use_awaitable, ec));
  co_return n;
}

std::size_t FrameReader::copy_buffered(char* out, std::size_t size) {
  const std::size_t piece = std::min(size, buffered());
  if (piece == 0) return 0;
  std::memcpy(out, buffer_.get() + begin_, piece);
  begin_ += piece;
  return piece;
}

Awaitable<TtrpcResult<Frame>> FrameReader::next() {
  // What is buffered already is copied here; only a read goes through take().
  std::array<std::uint8_t, kHeaderSize> header_bytes;
  char* const header_out = reinterpret_cast<char*>(header_bytes.data());
  const std::size_t header_buffered = copy_buffered(header_out, kHeaderSize);
  if (header_buffered < kHeaderSize) {
    if (auto ec = co_await take(header_out + header_buffered, kHeaderSize - header_buffered)) {
      co_return std::unexpected(socket_error(ec));
    }
  }
  Frame frame;
  frame.header = decode_header(header_bytes);
  const std::uint32_t length = frame.header.length;

  auto truncated = [&](const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return TtrpcError::others(fmt::format("truncated frame: {} payload bytes expected", length));
    return socket_error(ec);
  };

  if (length > kMaxPayload) {
    frame.oversized = true;
    const auto scratch = std::make_unique_for_overwrite<char[]>(kDiscardPiece);
    for (std::uint32_t left = length; left > 0;) {
      const std::size_t piece = std::min<std::size_t>(left, kDiscardPiece);
      if (auto ec = co_await take(scratch.get(), piece)) co_return std::unexpected(truncated(ec));
      left -= static_cast<std::uint32_t>(piece);
    }
    co_return frame;
  }

  // Sized without zero-filling, as it is read over at once. The operation
  // returns the length it was asked for, not the size it is handed: g++ 12's
  // library hands a larger one when the string grows from a capacity it had.
  frame.payload.resize_and_overwrite(length, [length](char*, std::size_t) { return std::size_t{length}; });
  const std::size_t payload_buffered = copy_buffered(frame.payload.data(), length);
  if (payload_buffered < length) {
    if (auto ec = co_await take(frame.payload.data() + payload_buffered, length - payload_buffered,
                                length >= kLargePayload)) {
      co_return std::unexpected(truncated(ec));
    }
  }
  co_return frame;
}

Awaitable<TtrpcResult<Frame>> read_frame(Socket& socket) {
  FrameReader exact(socket, 0);
  co_return co_await exact.next();
}

}  // namespace kelvo::platform::ttrpc
