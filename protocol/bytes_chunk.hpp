#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A streamed message that carries bytes in field 1 (ReadLogsResponse,
// ReadExecOutputResponse), decoded in place: the bytes stay in the received
// payload instead of being copied into a message, which on the output path
// would cost a copy and an allocation per chunk.
namespace kelvo::protocol {

class BytesChunk {
 public:
  // None when `encoded` is not a valid encoding. As in a full decode, other
  // fields are skipped and the last field 1 wins.
  static std::optional<BytesChunk> decode(std::string encoded);
  // One whose `size` bytes are in its stream's pipe (see StreamReceiver::pipe_bytes), not here.
  static BytesChunk piped(std::size_t size) { return BytesChunk({}, 0, size, true); }

  std::string_view data() const { return std::string_view(encoded_).substr(offset_, size_); }
  std::size_t offset() const { return offset_; }
  std::size_t size() const { return size_; }
  // Its bytes are in the stream's pipe; data() is empty.
  bool in_pipe() const { return in_pipe_; }
  // The payload, with data() at [offset(), offset() + size()).
  std::string release() && { return std::move(encoded_); }

 private:
  BytesChunk(std::string encoded, std::size_t offset, std::size_t size, bool in_pipe = false)
      : encoded_(std::move(encoded)), offset_(offset), size_(size), in_pipe_(in_pipe) {}

  std::string encoded_;
  std::size_t offset_;
  std::size_t size_;
  bool in_pipe_;
};

}  // namespace kelvo::protocol
