#pragma once

#include <cstddef>
#include <deque>

#include "platform/bytes/bytes.hpp"

namespace kelvo::platform::bytes {

// A queue of byte slices read as one stream. Reads that stay inside the
// first slice share its storage; only a read across slices copies.
class SegmentedBuf {
 public:
  void push(Bytes chunk);
  std::size_t remaining() const { return remaining_; }
  bool empty() const { return remaining_ == 0; }
  // The bytes of the first slice still unread (empty when nothing is left).
  Bytes chunk() const;
  // Drops `count` bytes from the front; stops the program past the end.
  void advance(std::size_t count);
  // Takes the first `count` bytes off the front; stops the program past the end.
  Bytes copy_to_bytes(std::size_t count);
  // Takes everything that is left.
  Bytes take_all() { return copy_to_bytes(remaining_); }

 private:
  std::deque<Bytes> chunks_;
  std::size_t remaining_ = 0;
};

}  // namespace kelvo::platform::bytes
