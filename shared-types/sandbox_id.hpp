#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error/error.hpp"

namespace kelvo::shared_types {

// containerd's sandbox id, validated once where it enters: identifier
// characters only (validate_id_chars under "sandbox id") and at least
// kMinLength bytes, all ASCII.
class SandboxId {
 public:
  // The shortest accepted id, and the length of the short id.
  static constexpr std::size_t kMinLength = 12;

  static platform::Result<SandboxId> parse(std::string text);

  // The whole id.
  const std::string& full() const { return id_; }

  // The first kMinLength bytes: names the jail, the data directory and the
  // uid lock file, and goes into log records. Two sandboxes whose ids share
  // this prefix get the same short id; code that keys anything on it must
  // record full() beside it and check the owner with match_owner.
  std::string_view short_id() const { return std::string_view(id_).substr(0, kMinLength); }

  // How a recorded owner id (read back from a lock file, jail or directory
  // record) relates to this sandbox.
  enum class OwnerMatch {
    Same,           // the record is this full id
    SharedShortId,  // it has the same short id but does not prove to be this
                    // sandbox: another id, or only a short id of a longer one
    Unrelated,      // a different short id
  };
  OwnerMatch match_owner(std::string_view recorded_id) const;

  friend bool operator==(const SandboxId&, const SandboxId&) = default;

 private:
  explicit SandboxId(std::string id) : id_(std::move(id)) {}

  std::string id_;
};

}  // namespace kelvo::shared_types

template <>
struct fmt::formatter<kelvo::shared_types::SandboxId> : fmt::formatter<std::string_view> {
  auto format(const kelvo::shared_types::SandboxId& id, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.full(), ctx);
  }
};
