#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kelvo::platform {

// An error: a message naming the operation and the object, and the error that
// caused it. Each layer wraps the error below it with its own context; the
// display form joins the chain with ": ".
class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // The operating-system error `err` alone: "No such file or directory (os error 2)".
  static Error os(int err);
  // The same by the error's symbolic name: "EPERM: Operation not permitted".
  static Error os_named(int err);
  // "<what>: <os error text>".
  static Error from_errno(std::string_view what, int err);

  const std::string& message() const { return message_; }
  // The errno value of an error made by os() or from_errno(); 0 otherwise.
  int os_errno() const { return os_errno_; }
  const Error* cause() const { return cause_.get(); }

  // This error as the cause of a new one whose message is `context`.
  Error with_context(std::string context) const&;
  Error with_context(std::string context) &&;

  // The whole chain: "outer: inner: innermost".
  std::string to_string() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int os_errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// Wraps the error of `result`, if any, with `context`.
template <class T>
Result<T> with_context(Result<T> result, std::string context) {
  if (!result) return std::unexpected(std::move(result.error()).with_context(std::move(context)));
  return result;
}

}  // namespace kelvo::platform
