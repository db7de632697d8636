#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvo::shim::vm {

// Why a jail clean-up failed.
class CleanupError {
 public:
  enum class Kind { MountinfoUnreadable, MountsRemaining, RemoveDir };

  // `source` is the mount-table reader's error; the text shows only its
  // outermost message, its chain stays reachable through cause().
  static CleanupError mountinfo_unreadable(std::filesystem::path dir, platform::Error source);
  // `paths` are the mount points under `dir` still present after `timeout`.
  static CleanupError mounts_remaining(std::filesystem::path dir, std::vector<std::filesystem::path> paths,
                                       std::chrono::nanoseconds timeout);
  // `source` is an errno value.
  static CleanupError remove_dir(std::filesystem::path path, std::error_code source);

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  // The display text, for logs and replies.
  std::string to_string() const;
  // Variant name and fields: RemoveDir { path: "/x", source: Os { ... } }.
  std::string debug_string() const;

  // The wrapped error, valid while this error lives: the operating-system
  // error of RemoveDir, the reader's error of MountinfoUnreadable.
  using Cause = std::variant<std::error_code, const platform::Error*>;
  std::optional<Cause> cause() const;

  // As a general error: this display text over the cause.
  platform::Error to_error() const;

 private:
  struct MountinfoUnreadable {
    std::filesystem::path dir;
    platform::Error source;
  };
  struct MountsRemaining {
    std::filesystem::path dir;
    std::vector<std::filesystem::path> paths;
    std::chrono::nanoseconds timeout;
  };
  struct RemoveDir {
    std::filesystem::path path;
    std::error_code source;
  };
  // Alternatives in the order of Kind.
  using Value = std::variant<MountinfoUnreadable, MountsRemaining, RemoveDir>;

  explicit CleanupError(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace kelvo::shim::vm
