#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::platform::ttrpc {

// The canonical status codes carried in replies.
enum class Code : std::int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "NOT_FOUND" for 5; the number as text for a code outside the set.
std::string code_name(std::int32_t code);

// A reply's status. The code stays a number because a peer may send any value.
struct Status {
  Status() = default;
  Status(Code c, std::string m) : code(static_cast<std::int32_t>(c)), message(std::move(m)) {}

  bool ok() const { return code == 0; }
  bool is(Code c) const { return code == static_cast<std::int32_t>(c); }

  // `code: NOT_FOUND message: "no such task"`, with the message escaped.
  std::string debug_text() const;

  friend bool operator==(const Status&, const Status&) = default;

  std::int32_t code = 0;
  std::string message;
  std::vector<std::string> details;  // each a serialized google.protobuf.Any
};

}  // namespace kelvo::platform::ttrpc
