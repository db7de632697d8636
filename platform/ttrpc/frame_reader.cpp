#include "platform/ttrpc/frame_reader.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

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

// The tag and length that begin a payload of `length` bytes holding one length-delimited field 1 and nothing
// else: tag 0x0a, then the field's length as a varint.
struct FieldHead {
  std::array<char, 6> bytes{};
  std::size_t size = 0;
};

std::optional<FieldHead> field_head(std::uint32_t length) {
  for (std::size_t varint = 1; varint <= 5 && varint < length; ++varint) {
    std::uint32_t rest = length - 1 - static_cast<std::uint32_t>(varint);
    FieldHead head;
    head.bytes[head.size++] = 0x0a;
    for (; rest >= 0x80; rest >>= 7) head.bytes[head.size++] = static_cast<char>((rest & 0x7f) | 0x80);
    head.bytes[head.size++] = static_cast<char>(rest);
    if (head.size == varint + 1) return head;
  }
  return std::nullopt;
}

TtrpcError truncated(const boost::system::error_code& ec, std::uint32_t length) {
  if (ec == asio::error::eof)
    return TtrpcError::others(fmt::format("truncated frame: {} payload bytes expected", length));
  return socket_error(ec);
}

}  // namespace

FrameReader::FrameReader(Socket& socket, std::size_t read_ahead)
    : socket_(socket),
      capacity_(read_ahead),
      buffer_(read_ahead > 0 ? std::make_unique_for_overwrite<char[]>(read_ahead) : nullptr) {}

Awaitable<boost::system::error_code> FrameReader::take(char* out, std::size_t size, Read read) {
  while (size > 0) {
    if (buffered() == 0) {
      boost::system::error_code ec;
      begin_ = 0;
      if (read != Read::Ahead || size >= capacity_) {
        // Straight into `out`, and the next frame's header into the buffer by the same read: no more, as what
        // follows a large payload is most likely another, which goes straight into its own string in turn.
        const std::size_t beyond = read == Read::Exact ? 0 : std::min(capacity_, kHeaderSize);
        const Parts parts{asio::buffer(out, size), asio::buffer(buffer_.get(), beyond)};
        const std::size_t n = co_await read_straight(parts, size, ec);
        end_ = n > size ? n - size : 0;
        co_return ec;
      }
      const std::size_t ahead = next_read_ >= size ? std::min(next_read_, capacity_) : capacity_;
      next_read_ = 0;
      end_ = co_await socket_.async_read_some(asio::buffer(buffer_.get(), ahead),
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

Awaitable<boost::system::error_code> FrameReader::discard(std::size_t size) {
  const auto scratch = std::make_unique_for_overwrite<char[]>(kDiscardPiece);
  for (std::size_t left = size; left > 0;) {
    const std::size_t piece = std::min(left, kDiscardPiece);
    if (auto ec = co_await take(scratch.get(), piece)) co_return ec;
    left -= piece;
  }
  co_return boost::system::error_code();
}

std::optional<FrameHeader> FrameReader::buffered_header() {
  if (buffered() < kHeaderSize) return std::nullopt;
  std::array<std::uint8_t, kHeaderSize> header_bytes;
  copy_buffered(reinterpret_cast<char*>(header_bytes.data()), kHeaderSize);
  return decode_header(header_bytes);
}

Awaitable<TtrpcResult<FrameHeader>> FrameReader::header() {
  // What is buffered already is copied here; only a read goes through take().
  std::array<std::uint8_t, kHeaderSize> header_bytes;
  char* const header_out = reinterpret_cast<char*>(header_bytes.data());
  const std::size_t header_buffered = copy_buffered(header_out, kHeaderSize);
  if (header_buffered < kHeaderSize) {
    if (auto ec = co_await take(header_out + header_buffered, kHeaderSize - header_buffered)) {
      co_return std::unexpected(socket_error(ec));
    }
  }
  co_return decode_header(header_bytes);
}

Awaitable<TtrpcResult<Frame>> FrameReader::payload(FrameHeader header, std::string_view head) {
  Frame frame;
  frame.header = header;
  const std::uint32_t length = header.length;
  if (length > kMaxPayload) {
    frame.oversized = true;
    if (auto ec = co_await discard(length - head.size())) co_return std::unexpected(truncated(ec, length));
    co_return frame;
  }

  // Sized without zero-filling, as it is read over at once. The operation
  // returns the length it was asked for, not the size it is handed: g++ 12's
  // library hands a larger one when the string grows from a capacity it had.
  frame.payload.resize_and_overwrite(length, [length](char*, std::size_t) { return std::size_t{length}; });
  head.copy(frame.payload.data(), head.size());
  const std::size_t have = head.size() + copy_buffered(frame.payload.data() + head.size(), length - head.size());
  if (have < length) {
    if (auto ec = co_await take(frame.payload.data() + have, length - have,
                                length >= kLargePayload ? Read::Straight : Read::Ahead)) {
      co_return std::unexpected(truncated(ec, length));
    }
  }
  // A large payload is likely followed by another (an echo, a stream): the
  // next read ahead takes its header alone, so that its payload is read
  // straight into its string too instead of partly into the buffer and copied.
  if (length >= kLargePayload) next_read_ = kHeaderSize;
  co_return frame;
}

Awaitable<TtrpcResult<Frame>> FrameReader::next() {
  auto buffered = buffered_header();
  if (buffered) co_return co_await payload(*buffered);
  auto header_read = co_await header();
  if (!header_read) co_return std::unexpected(std::move(header_read.error()));
  co_return co_await payload(*header_read);
}

Awaitable<TtrpcResult<std::variant<Frame, FrameReader::Piped>>> FrameReader::pipe_payload(FrameHeader header,
                                                                                          detail::BytesPipe& pipe,
                                                                                          async::Clock& clock,
                                                                                          async::Duration patience) {
  using Outcome = std::variant<Frame, Piped>;
  const auto head =
      header.length >= kPipedPayload && header.length <= kMaxPayload ? field_head(header.length) : std::nullopt;
  if (!head) {
    auto frame = co_await payload(header);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    co_return Outcome(std::move(*frame));
  }
  std::array<char, 6> got{};
  const std::size_t have = copy_buffered(got.data(), head->size);
  if (have < head->size) {
    if (auto ec = co_await take(got.data() + have, head->size - have, Read::Exact)) {
      co_return std::unexpected(truncated(ec, header.length));
    }
  }
  if (std::memcmp(got.data(), head->bytes.data(), head->size) != 0) {
    auto frame = co_await payload(header, std::string_view(got.data(), head->size));
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    co_return Outcome(std::move(*frame));
  }
  const std::size_t size = header.length - head->size;
  std::size_t spliced = 0;
  std::optional<async::TimePoint> deadline;
  while (spliced < size) {
    const std::size_t left = size - spliced;
    const bool from_buffer = buffered() > 0;
    const ssize_t n = from_buffer ? ::write(pipe.write_fd(), buffer_.get() + begin_, std::min(left, buffered()))
                                  : ::splice(socket_.native_handle(), nullptr, pipe.write_fd(), nullptr, left,
                                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      if (from_buffer) begin_ += static_cast<std::size_t>(n);
      spliced += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return std::unexpected(truncated(asio::error::eof, header.length));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      co_return std::unexpected(socket_error(boost::system::error_code(errno, boost::system::system_category())));
    }
    // Either end may be what is not ready: the pipe's room is asked for, the socket's bytes waited for otherwise.
    if (!pipe.has_room()) {
      if (pipe.held() == spliced) {
        // This payload's own bytes fill the pipe (arriving in small pieces, each takes a slot of its own), and no
        // one would take them before it is whole: they come back out, and it is read as usual.
        std::string taken(got.data(), head->size);
        taken.resize(head->size + spliced);
        if (!pipe.take_back(taken.data() + head->size, spliced)) {
          co_return std::unexpected(TtrpcError::others("lost bytes in a stream's pipe"));
        }
        auto frame = co_await payload(header, taken);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        co_return Outcome(std::move(*frame));
      }
      if (!deadline) deadline = clock.now() + patience;
      const bool room = co_await pipe.wait_room(clock, *deadline);
      if (room) continue;
      if (auto ec = co_await discard(left)) co_return std::unexpected(truncated(ec, header.length));
      co_return Outcome(Piped{0, true});
    }
    boost::system::error_code ec;
    co_await socket_.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(socket_error(ec));
  }
  next_read_ = kHeaderSize + head->size;
  co_return Outcome(Piped{size, false});
}

Awaitable<TtrpcResult<Frame>> read_frame(Socket& socket) {
  FrameReader exact(socket, 0);
  co_return co_await exact.next();
}

}  // namespace kelvo::platform::ttrpc
