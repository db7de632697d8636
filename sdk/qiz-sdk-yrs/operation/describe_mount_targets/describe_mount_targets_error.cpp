/*
 * Gives one view over the modelled error shapes and the unhandled case. Each function picks its
 * answer by the alternative the variant holds: a shape answers for itself, while an unhandled
 * error answers from its stored metadata and cause.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/describe_mount_targets_error.hpp"

#include "sdk/qiz-sdk-yrs/debug_fields.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

const forgix::types::ErrorMetadata& DescribeMountTargetsError::meta() const {
  return std::visit([](const auto& error) -> const forgix::types::ErrorMetadata& {
    if constexpr (std::is_same_v<std::decay_t<decltype(error)>, UnhandledError>) {
      return error.meta;
    } else {
      return error.meta();
    }
  }, variant_);
}

std::string DescribeMountTargetsError::to_string() const {
  if (const auto* unhandled = as<UnhandledError>()) {
    return unhandled->meta.code ? "unhandled error (" + *unhandled->meta.code + ")" : "unhandled error";
  }
  // Not null here: with the unhandled case gone, source() returns the address of the shape in the
  // variant.
  return source()->display();
}

const forgix::types::SdkError* DescribeMountTargetsError::source() const {
  return std::visit([](const auto& error) -> const forgix::types::SdkError* {
    if constexpr (std::is_same_v<std::decay_t<decltype(error)>, UnhandledError>) {
      // The caller gets a borrowed pointer; the cause stays owned by this error.
      return error.source.get();
    } else {
      return &error;
    }
  }, variant_);
}

std::string debug_text(const DescribeMountTargetsError& error) {
  if (const auto* unhandled = error.as<UnhandledError>()) {
    return "Unhandled(" +
           DebugFields("Unhandled")
               .raw("source", unhandled->source ? unhandled->source->debug() : "None")
               .raw("meta", forgix::types::debug_text(unhandled->meta))
               .finish() +
           ")";
  }
  return std::visit([](const auto& shape) -> std::string {
    // Not reached, as unhandled errors returned above, but the visitor must compile for every
    // alternative and UnhandledError has no kName.
    if constexpr (std::is_same_v<std::decay_t<decltype(shape)>, UnhandledError>) {
      return {};
    } else {
      return std::string(shape.kName) + "(" + shape.debug() + ")";
    }
  }, error.variant());
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
