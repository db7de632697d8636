#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/error_metadata.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/error_shape.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

// An error the client could not match to a modelled one: its cause and
// whatever the response said.
struct UnhandledError {
  forgix::types::BoxError source;
  forgix::types::ErrorMetadata meta;
};

// The errors of DescribeMountTargets.
class DescribeMountTargetsError {
 public:
  using Variant = std::variant<AccessPointNotFound, BadRequest, FileSystemNotFound, InternalServerError,
                               MountTargetNotFound, UnhandledError>;

  explicit DescribeMountTargetsError(Variant variant) : variant_(std::move(variant)) {}
  DescribeMountTargetsError(const DescribeMountTargetsError& other) : variant_(other.variant_) {}
  DescribeMountTargetsError(DescribeMountTargetsError&& other) noexcept : variant_(std::move(other.variant_)) {}
  DescribeMountTargetsError& operator=(const DescribeMountTargetsError& other) {
    variant_ = other.variant_;
    return *this;
  }
  DescribeMountTargetsError& operator=(DescribeMountTargetsError&& other) noexcept {
    variant_ = std::move(other.variant_);
    return *this;
  }
  static DescribeMountTargetsError unhandled(forgix::types::BoxError source, forgix::types::ErrorMetadata meta = {}) {
    return DescribeMountTargetsError(UnhandledError{std::move(source), std::move(meta)});
  }

  const Variant& variant() const { return variant_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&variant_);
  }

  // The shape's metadata, or the unhandled error's.
  const forgix::types::ErrorMetadata& meta() const;
  const std::optional<std::string>& code() const { return meta().code; }
  const std::optional<std::string>& message() const { return meta().message; }

  // A shape displays as itself; an unhandled error as "unhandled error",
  // with " (<code>)" when the metadata has one.
  std::string to_string() const;
  // The shape itself, or the unhandled error's cause.
  const forgix::types::SdkError* source() const;
  friend std::string debug_text(const DescribeMountTargetsError& error);
  // This error seen as an SDK error, for the chain of an SdkError holding it.
  friend const forgix::types::SdkError& as_sdk_error(const DescribeMountTargetsError& error) { return error.view_; }

 private:
  // Refers to the error it is a member of; copies get their own.
  class View final : public forgix::types::SdkError {
   public:
    explicit View(const DescribeMountTargetsError* error) : error_(error) {}
    std::string display() const override { return error_->to_string(); }
    std::string debug() const override { return debug_text(*error_); }
    const forgix::types::SdkError* source() const override { return error_->source(); }

   private:
    const DescribeMountTargetsError* error_;
  };

  Variant variant_;
  View view_{this};
};

inline forgix::types::BoxError into_box_error(DescribeMountTargetsError error) {
  return forgix::types::box_error(std::move(error));
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
