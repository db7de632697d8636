#include "sdk/qiz-forgix-runtime-api/value_serialization_error.hpp"

#include <fmt/format.h>

namespace qiz::forgix::runtime_api {

ValueSerializationError ValueSerializationError::numeric_out_of_range(std::string value, std::string target) {
  return ValueSerializationError(Kind::NumericOutOfRange, std::move(value), std::move(target));
}

ValueSerializationError ValueSerializationError::numeric_precision_loss(std::string value, std::string target) {
  return ValueSerializationError(Kind::NumericPrecisionLoss, std::move(value), std::move(target));
}

std::string ValueSerializationError::to_string() const {
  switch (kind_) {
    case Kind::TypeMismatch: return "type mismatch: " + detail_;
    case Kind::MissingRequiredMember: return "missing required member: " + detail_;
    case Kind::UnknownMember: return "unknown member: " + detail_;
    case Kind::InvalidInput: return "invalid input: " + detail_;
    case Kind::UnsupportedOperation: return "unsupported operation: " + detail_;
    case Kind::WriteFailed: return "write failed: " + detail_;
    case Kind::NumericOutOfRange: return fmt::format("numeric value {} out of range for {}", detail_, target_);
    case Kind::NumericPrecisionLoss:
      return fmt::format("numeric value {} cannot be coerced to {} without precision loss", detail_, target_);
    case Kind::BlobDecodeFailed: return "blob decode failed: " + detail_;
    case Kind::TimestampParseFailed: return "timestamp parse failed: " + detail_;
    case Kind::Custom: return detail_;
  }
  return {};
}

}  // namespace qiz::forgix::runtime_api
