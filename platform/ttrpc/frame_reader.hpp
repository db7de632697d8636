#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "platform/ttrpc/frame.hpp"

namespace kelvo::platform::ttrpc {

// Reads one connection's frames through a small read-ahead buffer: a frame
// that arrives whole (a unary call's request or reply) takes one read
// instead of two, a large payload is read straight into its string together
// with the next frame's header only, and a payload is read into its
// own string without being zero-filled first. Each frame's payload is a fresh string the caller owns;
// nothing handed out points into the buffer.
class FrameReader {
 public:
  static constexpr std::size_t kReadAhead = 16 * 1024;

  // With `read_ahead` 0 it reads exactly the frame, never a byte of the next.
  explicit FrameReader(Socket& socket, std::size_t read_ahead = kReadAhead);

  // The next frame, as read_frame describes.
  Awaitable<TtrpcResult<Frame>> next();

 private:
  std::size_t buffered() const { return end_ - begin_; }
  // Fills `out` with the next `size` bytes: what is buffered first, then the
  // rest read straight into it when that is more than the buffer holds or
  // `straight` asks for it, with only the next frame's header read beyond.
  Awaitable<boost::system::error_code> take(char* out, std::size_t size, bool straight = false);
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
};

}  // namespace kelvo::platform::ttrpc
