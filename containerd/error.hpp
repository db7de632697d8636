#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "platform/error/error.hpp"

namespace kelvo::containerd {

// What a library operation fails with: the gRPC status that containerd (or
// the transport) answered, or an error of the library's own.
class Error {
 public:
  explicit Error(platform::Error error) : error_(std::move(error)) {}
  // Its text is the status's code and message.
  static Error from_status(const ::grpc::Status& status);
  // DEADLINE_EXCEEDED with gRPC's own text: a call cut off at its limit here.
  static Error deadline_exceeded();
  // An answer without the `record` ("container", "image") it exists to carry.
  static Error missing_record(std::string_view record);

  // The status, when the failure is one; callers tell "not found" from other failures by its code.
  const std::optional<::grpc::Status>& status() const { return status_; }
  bool is(::grpc::StatusCode code) const { return status_ && status_->error_code() == code; }
  bool is_missing_record() const { return missing_record_; }

  const platform::Error& error() const { return error_; }
  std::string to_string() const { return error_.to_string(); }
  // This error as the cause of `context`; the status stays readable.
  Error with_context(std::string context) const;

 private:
  platform::Error error_;
  std::optional<::grpc::Status> status_;
  bool missing_record_ = false;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace kelvo::containerd
