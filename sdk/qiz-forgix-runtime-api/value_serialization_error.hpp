#pragma once

#include <cstdint>
#include <string>

namespace qiz::forgix::runtime_api {

// A value could not be written or read by a serializer, by numbered kind.
// Distinct from the input-building SerializationError of the types package.
class ValueSerializationError {
 public:
  enum class Kind : std::uint8_t {
    TypeMismatch = 0,
    MissingRequiredMember = 1,
    UnknownMember = 2,
    InvalidInput = 3,
    UnsupportedOperation = 4,
    WriteFailed = 5,
    NumericOutOfRange = 6,
    NumericPrecisionLoss = 7,
    BlobDecodeFailed = 8,
    TimestampParseFailed = 9,
    Custom = 10,
  };

  // `detail`: the kind's detail text (the message itself for Custom).
  ValueSerializationError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  // Kinds 6 and 7: the value and the type it did not fit.
  static ValueSerializationError numeric_out_of_range(std::string value, std::string target);
  static ValueSerializationError numeric_precision_loss(std::string value, std::string target);

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  ValueSerializationError(Kind kind, std::string value, std::string target)
      : kind_(kind), detail_(std::move(value)), target_(std::move(target)) {}

  Kind kind_;
  std::string detail_;
  std::string target_;
};

}  // namespace qiz::forgix::runtime_api
