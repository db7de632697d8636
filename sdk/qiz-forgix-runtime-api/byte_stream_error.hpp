#pragma once

#include <string>

namespace qiz::forgix::runtime_api {

// Reading a file into a byte stream failed.
class ByteStreamError {
 public:
  enum class Kind { OffsetLargerThanFileSize, LengthLargerThanFileSizeMinusReadOffset, IoError, StreamingError };

  explicit ByteStreamError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string to_string() const;
  friend std::string debug_text(const ByteStreamError& error);

 private:
  Kind kind_;
};

}  // namespace qiz::forgix::runtime_api
