#include "sdk/qiz-forgix-runtime-api/byte_stream_error.hpp"

namespace qiz::forgix::runtime_api {

std::string ByteStreamError::to_string() const {
  switch (kind_) {
    case Kind::OffsetLargerThanFileSize: return "offset must be less than or equal to file size but was greater than";
    case Kind::LengthLargerThanFileSizeMinusReadOffset:
      return "`Length::Exact` was larger than file size minus read offset";
    case Kind::IoError: return "IO error";
    case Kind::StreamingError: return "streaming error";
  }
  return {};
}

std::string debug_text(const ByteStreamError& error) {
  switch (error.kind_) {
    case ByteStreamError::Kind::OffsetLargerThanFileSize: return "OffsetLargerThanFileSize";
    case ByteStreamError::Kind::LengthLargerThanFileSizeMinusReadOffset: return "LengthLargerThanFileSizeMinusReadOffset";
    case ByteStreamError::Kind::IoError: return "IoError";
    case ByteStreamError::Kind::StreamingError: return "StreamingError";
  }
  return {};
}

}  // namespace qiz::forgix::runtime_api
