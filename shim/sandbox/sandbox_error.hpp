#pragma once

#include <expected>
#include <string>

#include "platform/ttrpc/error.hpp"

namespace kelvo::shim::sandbox {

// What a Sandbox handler fails with. The kind decides the status containerd
// receives: INVALID_ARGUMENT and FAILED_PRECONDITION carry the text itself,
// the other two are UNKNOWN "ttrpc err: Other: <text>" and "ttrpc err: <text>".
class SandboxError {
 public:
  enum class Kind { InvalidArgument, FailedPrecondition, Other, Plain };

  static SandboxError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
  static SandboxError failed_precondition(std::string text) { return {Kind::FailedPrecondition, std::move(text)}; }
  static SandboxError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static SandboxError plain(std::string text) { return {Kind::Plain, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // The text as it reads inside a wrapping message: "Other: " before an
  // other-kind text, the text alone otherwise.
  std::string to_string() const;

  // A plain error "<context>: <to_string()>": a wrapped other-kind error keeps
  // its "Other: " inside the text.
  SandboxError with_context(std::string_view context) const;

  // The error the ttrpc layer turns into containerd's status.
  platform::ttrpc::TtrpcError to_ttrpc() const;

  friend bool operator==(const SandboxError&, const SandboxError&) = default;

 private:
  SandboxError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T>
using SandboxResult = std::expected<T, SandboxError>;

}  // namespace kelvo::shim::sandbox
