#pragma once

#include <string>

#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/date_time.hpp"

namespace qiz::forgix::types {

// An operation's input could not be turned into a request.
class BuildError {
 public:
  enum class Kind { InvalidField, MissingField, SerializationFailed, Other };

  static BuildError invalid_field(std::string field, std::string details);
  static BuildError missing_field(std::string field, std::string details);
  static BuildError serialization_failed(BoxError source);
  static BuildError other(BoxError source);

  Kind kind() const { return kind_; }
  std::string to_string() const;
  const SdkError* source() const { return source_.get(); }
  friend std::string debug_text(const BuildError& error);

 private:
  BuildError(Kind kind, std::string field, std::string details, BoxError source)
      : kind_(kind), field_(std::move(field)), details_(std::move(details)), source_(std::move(source)) {}

  Kind kind_;
  std::string field_;
  std::string details_;
  BoxError source_;
};

// A value could not be serialized into a request.
class SerializationError {
 public:
  enum class Kind { CannotSerializeUnknownVariant, DateTimeFormatError };

  // `union_name`: the union type whose Unknown variant was met.
  static SerializationError cannot_serialize_unknown_variant(std::string union_name);
  static SerializationError date_time_format_error(DateTimeFormatError cause);

  Kind kind() const { return kind_; }
  std::string to_string() const;
  const SdkError* source() const { return cause_.get(); }
  friend std::string debug_text(const SerializationError& error);

 private:
  SerializationError(Kind kind, std::string union_name, BoxError cause)
      : kind_(kind), union_name_(std::move(union_name)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string union_name_;
  BoxError cause_;
};

}  // namespace qiz::forgix::types
