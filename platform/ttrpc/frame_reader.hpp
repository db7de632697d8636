#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/async/clock.hpp"
#include "platform/ttrpc/bytes_pipe.hpp"
#include "platform/ttrpc/frame.hpp"

namespace kelvo::platform::ttrpc {

// Reads one connection's frames through a small read-ahead buffer: a frame
// that arrives whole (a unary call's request or reply) takes one read
// instead of two, a large payload is read straight into its string together
// with the next frame's header only, and a payload is read into its
// own string without being zero-filled first. Each frame's payload is a fresh string the caller owns;
// nothing handed out points into the buffer. A payload may instead be spliced
// into a pipe, never entering this process (pipe_payload()).
class FrameReader {
 public:
  static constexpr std::size_t kReadAhead = 16 * 1024;

  // With `read_ahead` 0 it reads exactly the frame, never a byte of the next.
  explicit FrameReader(Socket& socket, std::size_t read_ahead = kReadAhead);

  // The next frame, as read_frame describes.
  Awaitable<TtrpcResult<Frame>> next();

  // The next frame's header alone; its payload is read next, by payload() or pipe_payload().
  Awaitable<TtrpcResult<FrameHeader>> header();
  // The same when the buffer holds it whole; none, having read nothing, otherwise.
  std::optional<FrameHeader> buffered_header();
  // The payload of the frame `header` began, of which `head` has been read already.
  Awaitable<TtrpcResult<Frame>> payload(FrameHeader header, std::string_view head = {});

  // A payload whose one field went into a pipe: that field's size, or `no_room` when the pipe had none in time
  // (the rest of the payload was read and dropped then).
  struct Piped {
    std::size_t size = 0;
    bool no_room = false;
  };
  // A payload of at least kPipedPayload bytes that is exactly one length-delimited field 1 goes to `pipe` with no
  // copy: its tag and length are read here, its bytes spliced from the socket. Any other payload is read as
  // payload() does, and so is one whose own bytes fill the pipe. A pipe full of what was handed on before is
  // waited for `patience` at most.
  static constexpr std::size_t kPipedPayload = 16 * 1024;
  Awaitable<TtrpcResult<std::variant<Frame, Piped>>> pipe_payload(FrameHeader header, detail::BytesPipe& pipe,
                                                                  async::Clock& clock, async::Duration patience);

 private:
  std::size_t buffered() const { return end_ - begin_; }
  // Fills `out` with the next `size` bytes: what is buffered first, then the
  // rest read straight into it when that is more than the buffer holds or
  // `read` asks for it, with at most the next frame's header read beyond.
  enum class Read {
    Ahead,     // as much as the buffer takes
    Straight,  // straight into `out`, and the next frame's header into the buffer
    Exact,     // straight into `out`, nothing more
  };
  Awaitable<boost::system::error_code> take(char* out, std::size_t size, Read read = Read::Ahead);
  // Reads and drops the next `size` bytes.
  Awaitable<boost::system::error_code> discard(std::size_t size);
  using Parts = std::array<boost::asio::mutable_buffer, 2>;
  // Reads at least `at_least` bytes into `parts`, more as far as the socket
  // holds them: what it holds now without a round through the reactor, which
  // would queue the completion behind every other handler, and then waiting.
  // Only a large payload's read, and at most kReadsNow in a row before one
  // goes through the reactor: reads that skip it keep the stream's owner (whose
  // wake is queued) and all other work waiting, and with them the writes the
  // owner would make meanwhile, on another CPU as a rule; small messages read
  // so would overrun its queue.
  Awaitable<std::size_t> read_straight(Parts parts, std::size_t at_least, boost::system::error_code& ec);
  // What the socket holds now of `parts`; 0 when it holds nothing yet or on `ec`.
  std::size_t read_now(const Parts& parts, boost::system::error_code& ec);
  // Copies what is buffered of the next `size` bytes to `out`; returns how much.
  std::size_t copy_buffered(char* out, std::size_t size);

  Socket& socket_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  static constexpr unsigned kReadsNow = 2;
  unsigned reads_now_ = 0;  // reads in a row that did not wait through the reactor
  // What the next read ahead takes at most, when set: after a large payload, the next header; after a spliced
  // one, the next header and the tag and length of the field it likely carries again. The payload that follows
  // so stays in the socket, to be read straight into its string or spliced in turn.
  std::size_t next_read_ = 0;
};

}  // namespace kelvo::platform::ttrpc
