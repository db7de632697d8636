/*
 * Defines the modelled errors of the operation as one class template, told apart by small tag
 * types. A builder collects the parts read from a response, and its build() either yields the
 * finished shape or reports the missing error code. The finished shape has no setters, and it
 * plugs into the general error interface through display() and debug().
 */
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/build_error.hpp"
#include "sdk/qiz-forgix-types/error_metadata.hpp"
#include "sdk/qiz-sdk-yrs/debug_fields.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/missing_field.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

// A modelled error of the service; `Tag::kName` is both its type name and
// the error code that selects it. It is the end of its error chain.
template <class Tag>
class ErrorShape final : public forgix::types::SdkError {
 public:
  // Repeated from the tag so that generic code, such as a visitor over the error variant, can read
  // it from the shape.
  static constexpr std::string_view kName = Tag::kName;

  ErrorShape(std::string error_code, std::optional<std::string> message, forgix::types::ErrorMetadata meta)
      : error_code_(std::move(error_code)), message_(std::move(message)), meta_(std::move(meta)) {}

  const std::string& error_code() const { return error_code_; }
  const std::optional<std::string>& message() const { return message_; }
  const forgix::types::ErrorMetadata& meta() const { return meta_; }

  // The name, then ": " and the message when there is one.
  std::string display() const override {
    return message_ ? std::string(kName) + ": " + *message_ : std::string(kName);
  }
  std::string debug() const override {
    return DebugFields(kName)
        .text("error_code", error_code_)
        .text("message", message_)
        .raw("meta", forgix::types::debug_text(meta_))
        .finish();
  }

  // The name needs no comparing: only shapes with the same tag, and so the same name, can be
  // compared.
  friend bool operator==(const ErrorShape& a, const ErrorShape& b) {
    return a.error_code_ == b.error_code_ && a.message_ == b.message_ && a.meta_ == b.meta_;
  }

 private:
  // Kept apart from kName and not checked against it; display() shows kName, while this text
  // appears in debug().
  std::string error_code_;
  std::optional<std::string> message_;
  forgix::types::ErrorMetadata meta_;
};

// Collects a shape's parts while they may still be absent.
template <class Tag>
struct ErrorShapeBuilder {
  std::optional<std::string> error_code{};
  std::optional<std::string> message{};
  forgix::types::ErrorMetadata meta{};

  // Works on an rvalue, because the members are moved out. Only error_code is required; a missing
  // message or empty metadata goes through as it is.
  std::expected<ErrorShape<Tag>, forgix::types::BuildError> build() && {
    // For BadRequestTag the text is "error_code was not specified but it is required when building
    // BadRequest".
    if (!error_code) return missing_field("error_code", Tag::kName);
    return ErrorShape<Tag>(std::move(*error_code), std::move(message), std::move(meta));
  }
};

// The tags hold no data. Each makes ErrorShape a distinct type, which lets the error variant be
// searched by type.
struct AccessPointNotFoundTag {
  static constexpr std::string_view kName = "AccessPointNotFound";
};
struct BadRequestTag {
  static constexpr std::string_view kName = "BadRequest";
};
struct FileSystemNotFoundTag {
  static constexpr std::string_view kName = "FileSystemNotFound";
};
struct InternalServerErrorTag {
  static constexpr std::string_view kName = "InternalServerError";
};
struct MountTargetNotFoundTag {
  static constexpr std::string_view kName = "MountTargetNotFound";
};

using AccessPointNotFound = ErrorShape<AccessPointNotFoundTag>;
using BadRequest = ErrorShape<BadRequestTag>;
using FileSystemNotFound = ErrorShape<FileSystemNotFoundTag>;
using InternalServerError = ErrorShape<InternalServerErrorTag>;
using MountTargetNotFound = ErrorShape<MountTargetNotFoundTag>;

}  // namespace qiz::sdk::yrs::describe_mount_targets
