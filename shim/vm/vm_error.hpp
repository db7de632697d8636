#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "platform/error/error.hpp"
#include "shim/vm/cleanup_error.hpp"

namespace kelvo::shim::vm {

// The failures of the VM layer: launch, the VM monitor's API, disk images and
// the drive pool.
class VmError {
 public:
  enum class Kind { Spawn, Api, ResourceExhausted, Io, Http, Cleanup, NoGuestMemory };

  // `error` is an errno value.
  static VmError spawn(std::error_code error);
  static VmError api(std::string text);
  // Shown as `text` alone.
  static VmError resource_exhausted(std::string text);
  // `error` is an errno value.
  static VmError io(std::error_code error);
  // Io of the errno value `error`.
  static VmError io_errno(int error);
  static VmError http(std::string text);
  static VmError cleanup(CleanupError error);
  static VmError no_guest_memory(std::uint64_t unique_image_count);

  Kind kind() const { return kind_; }

  // The display text, for logs and replies; a wrapped error contributes its
  // own display text only.
  std::string to_string() const;
  // Variant name with its payload: Api("text"), NoGuestMemory { unique_image_count: 3 }.
  std::string debug_string() const;

  // The wrapped error, valid while this error lives: the operating-system
  // error of Spawn and Io, the CleanupError of Cleanup.
  using Cause = std::variant<std::error_code, const CleanupError*>;
  std::optional<Cause> cause() const;

  // As a general error: this display text over the chain of causes.
  platform::Error to_error() const;

 private:
  struct NoGuestMemory {
    std::uint64_t unique_image_count;
  };
  using Payload = std::variant<std::error_code, std::string, CleanupError, NoGuestMemory>;

  VmError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace kelvo::shim::vm
