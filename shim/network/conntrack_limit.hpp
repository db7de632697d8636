#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/network/network_cleanup.hpp"
#include "shim/network/xtables.hpp"

// Per-host-veth caps on the new connections a pod opens: one DROP rule per
// family in the host's mangle PREROUTING chain, tagged with its sandbox.
namespace kelvo::shim::network {

using network::Family;
using network::kFamilies;

enum class Action { Insert, Delete };

// "kelvo-sandbox:" and the full sandbox id: the comment on the sandbox's rules.
std::string owner_tag(const shared_types::SandboxId& id);

// The table and chain: "-t mangle -I PREROUTING 1" or "-t mangle -D PREROUTING".
std::vector<std::string> base_args(Action action);

// Inserts or deletes the rule for `veth` with `limit`, commented with `tag`
// when given. A bad exit is the error "<program> -I mangle/PREROUTING
// connlimit rule for <veth> exited with <status>".
platform::Awaitable<platform::Result<void>> apply_rule(Family family, Action action, std::string veth,
                                                       std::uint32_t limit, std::optional<std::string> tag);

// Owns the rules of one host veth until it is released. Move-only.
class ConntrackLimitGuard {
 public:
  ConntrackLimitGuard(std::string veth, std::string tag, platform::fs::UniqueFd root_netns);
  ConntrackLimitGuard(ConntrackLimitGuard&&) noexcept = default;
  ConntrackLimitGuard& operator=(ConntrackLimitGuard&&) = delete;
  // A guard dropped unreleased only logs an error: its rules stay for `delete`.
  ~ConntrackLimitGuard();

  const std::string& veth() const { return veth_; }
  const std::string& tag() const { return tag_; }

  // Removes the rules in the host's namespace (held open since the install),
  // on a namespace runner thread, whatever namespace the caller is in.
  // Problems are logged, never raised.
  platform::Awaitable<void> release() &&;

 private:
  std::string veth_;
  std::string tag_;
  platform::fs::UniqueFd root_netns_;  // closed once released
};

// Installs the IPv4 and then the IPv6 rule for `veth`. When the IPv6 rule
// fails the IPv4 one is deleted again (a failing deletion is only logged)
// and the IPv6 error returned.
platform::Awaitable<platform::Result<ConntrackLimitGuard>> install(std::string veth, std::uint32_t limit,
                                                                   const shared_types::SandboxId& id);

// Deletes the rules on `veth` that the `-S PREROUTING` listings of both
// families show as tagged with `tag`, and the untagged ones too when
// `reclaim_untagged` is set. Never fails as a whole; logs what it left.
platform::Awaitable<RemovalCounts> remove_rules(std::string veth, std::string tag, bool reclaim_untagged);

}  // namespace kelvo::shim::network
