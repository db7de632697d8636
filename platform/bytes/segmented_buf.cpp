#include "platform/bytes/segmented_buf.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvo::platform::bytes {
namespace {

void check_available(std::size_t wanted, std::size_t remaining) {
  if (wanted <= remaining) return;
  std::fprintf(stderr, "read of %zu bytes from a buffer holding %zu\n", wanted, remaining);
  std::abort();
}

}  // namespace

void SegmentedBuf::push(Bytes chunk) {
  if (chunk.empty()) return;
  remaining_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

Bytes SegmentedBuf::chunk() const { return chunks_.empty() ? Bytes() : chunks_.front(); }

void SegmentedBuf::advance(std::size_t count) {
  check_available(count, remaining_);
  remaining_ -= count;
  while (count > 0) {
    Bytes& front = chunks_.front();
    if (count < front.size()) {
      front.advance(count);
      return;
    }
    count -= front.size();
    chunks_.pop_front();
  }
}

Bytes SegmentedBuf::copy_to_bytes(std::size_t count) {
  check_available(count, remaining_);
  if (count == 0) return Bytes();
  Bytes& front = chunks_.front();
  if (count <= front.size()) {
    Bytes taken = front.split_to(count);
    remaining_ -= count;
    if (front.empty()) chunks_.pop_front();
    return taken;
  }
  std::string joined;
  joined.reserve(count);
  while (joined.size() < count) {
    Bytes& head = chunks_.front();
    const std::size_t take = std::min(head.size(), count - joined.size());
    joined.append(head.view().substr(0, take));
    advance(take);
  }
  return Bytes(std::move(joined));
}

}  // namespace kelvo::platform::bytes
