#pragma once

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
  // Copies what is buffered of the next `size` bytes to `out`; returns how much.
  std::size_t copy_buffered(char* out, std::size_t size);

  Socket& socket_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kelvo::platform::ttrpc
