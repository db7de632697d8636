/*
 * Builds the errors for failed request construction and renders them as text. Named factories fill
 * only the fields their kind uses, and to_string() and debug_text() switch on that kind to pick
 * the fields to print. to_string() gives the short message without the source, while debug_text()
 * includes it.
 */
#include "sdk/qiz-forgix-types/build_error.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::types {
namespace {

// A null source prints as None instead of being dereferenced.
std::string source_debug(const BoxError& source) { return source ? source->debug() : "None"; }

}  // namespace

// Field kinds carry no source; the two kinds that wrap a source leave field and details empty.
BuildError BuildError::invalid_field(std::string field, std::string details) {
  return {Kind::InvalidField, std::move(field), std::move(details), nullptr};
}

BuildError BuildError::missing_field(std::string field, std::string details) {
  return {Kind::MissingField, std::move(field), std::move(details), nullptr};
}

BuildError BuildError::serialization_failed(BoxError source) { return {Kind::SerializationFailed, {}, {}, std::move(source)}; }

BuildError BuildError::other(BoxError source) { return {Kind::Other, {}, {}, std::move(source)}; }

std::string BuildError::to_string() const {
  switch (kind_) {
    // Field "id" with details "empty" gives "invalid field in input: id (details: empty)".
    case Kind::InvalidField: return fmt::format("invalid field in input: {} (details: {})", field_, details_);
    case Kind::MissingField: return fmt::format("{} was missing: {}", field_, details_);
    case Kind::SerializationFailed: return "failed to serialize input";
    case Kind::Other: return "error during request construction";
  }
  // Reached only if kind_ holds a value outside the cases above.
  return {};
}

std::string debug_text(const BuildError& error) {
  switch (error.kind_) {
    case BuildError::Kind::InvalidField:
    case BuildError::Kind::MissingField:
      // Doubled braces print as single ones. Both field kinds share this layout and differ only in
      // the name chosen here.
      return fmt::format("BuildError {{ kind: {} {{ field: {}, details: {} }} }}",
                         error.kind_ == BuildError::Kind::InvalidField ? "InvalidField" : "MissingField",
                         quoted_text(error.field_), quoted_text(error.details_));
    case BuildError::Kind::SerializationFailed:
      return "BuildError { kind: SerializationError(" + source_debug(error.source_) + ") }";
    case BuildError::Kind::Other:
      return "BuildError { kind: Other(" + source_debug(error.source_) + ") }";
  }
  return {};
}

SerializationError SerializationError::cannot_serialize_unknown_variant(std::string union_name) {
  return {Kind::CannotSerializeUnknownVariant, std::move(union_name), nullptr};
}

// The union name stays empty for this kind, and neither text form prints it.
SerializationError SerializationError::date_time_format_error(DateTimeFormatError cause) {
  return {Kind::DateTimeFormatError, {}, box_error(std::move(cause))};
}

std::string SerializationError::to_string() const {
  if (kind_ == Kind::DateTimeFormatError) return "failed to serialize timestamp";
  // A union named "Shape" starts the message with "Cannot serialize `Shape::Unknown`."
  return fmt::format(
      "Cannot serialize `{}::Unknown`. Unknown union variants cannot be serialized. This can occur when round-tripping "
      "a response from the server that was not recognized by the SDK. Consider upgrading to the latest version of the "
      "SDK.",
      union_name_);
}

std::string debug_text(const SerializationError& error) {
  if (error.kind_ == SerializationError::Kind::DateTimeFormatError) {
    // Needs a non-null cause, which date_time_format_error() supplies; the other kind has none and
    // must not get here.
    return "DateTimeFormatError { cause: " + error.cause_->debug() + " }";
  }
  return "CannotSerializeUnknownVariant { union: " + quoted_text(error.union_name_) + " }";
}

}  // namespace qiz::forgix::types
