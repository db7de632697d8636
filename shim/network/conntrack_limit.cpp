/*
 * Caps the new connections entering through a pod's veth with DROP rules in mangle/PREROUTING, one
 * for IPv4 and one for IPv6. install() adds both, tagged with the sandbox's id, and returns a
 * guard holding the network namespace they live in. Releasing the guard re-enters that namespace
 * and calls remove_rules, which lists the chain, sorts the veth's rules by owner and deletes those
 * that belong to the sandbox. Deletion works by repeating a rule's full specification, so limit
 * and tag must match what was inserted.
 */
#include "shim/network/conntrack_limit.hpp"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "platform/process/read.hpp"
#include "shim/network/conntrack_listing.hpp"
#include "shim/network/netns.hpp"

namespace kelvo::shim::network {

namespace log = platform::log;
using platform::Awaitable;
using platform::Error;
using platform::Result;
using network::program;

namespace {

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::conntrack_limit";
constexpr std::string_view kTable = "mangle";
constexpr std::string_view kChain = "PREROUTING";
// The chain lists a few rules per pod on the node.
constexpr std::size_t kRuleListingMaxBytes = 16 * 1024 * 1024;

// Builds the same match for insert and delete, as a delete must repeat the rule exactly. Mask 0
// puts all addresses into one group, so the limit counts the connections together. Deleting an
// untagged rule with limit 1000 on vethA ends in "-i vethA -m conntrack --ctstate NEW -m connlimit
// --connlimit-above 1000 --connlimit-mask 0 -j DROP".
std::vector<std::string> rule_args(Action action, const std::string& veth, std::uint32_t limit,
                                   const std::optional<std::string>& tag) {
  auto args = base_args(action);
  args.insert(args.end(), {"-i", veth, "-m", "conntrack", "--ctstate", "NEW", "-m", "connlimit", "--connlimit-above",
                           std::to_string(limit), "--connlimit-mask", "0"});
  if (tag) args.insert(args.end(), {"-m", "comment", "--comment", *tag});
  args.insert(args.end(), {"-j", "DROP"});
  return args;
}

// The family's `-S PREROUTING` listing of the mangle table.
Awaitable<Result<std::string>> list_rules(Family family) {
  platform::process::Command command(
      network::command_line(family, {"-t", std::string(kTable), "-S", std::string(kChain)}));
  auto output = co_await platform::process::output(std::move(command), kRuleListingMaxBytes);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // A non-zero exit becomes an error so that its output is not mistaken for a chain without rules.
  if (!output->status.success()) {
    co_return std::unexpected(
        Error(fmt::format("{} -S {}/{} exited with {}", program(family), kTable, kChain, output->status.to_string())));
  }
  co_return std::move(output->out);
}

// Deletes one listed rule; counts the outcome.
Awaitable<void> delete_listed(Family family, const std::string& veth, std::uint32_t limit,
                              std::optional<std::string> comment, const std::string& tag, RemovalCounts& counts) {
  // `comment` is part of the rule to match and is empty for an untagged one, while `tag` only
  // names the sandbox in the log.
  auto deleted = co_await apply_rule(family, Action::Delete, veth, limit, std::move(comment));
  if (deleted) {
    ++counts.removed;
    co_return;
  }
  ++counts.failed;
  log::warn(kLogTarget, "conntrack_limit: failed to remove {} rule for {} ({}): {}", program(family), veth, tag,
            deleted.error().to_string());
}

}  // namespace

std::string owner_tag(const shared_types::SandboxId& id) { return fmt::format("kelvo-sandbox:{}", id.full()); }

std::vector<std::string> base_args(Action action) {
  // Position 1 puts the rule ahead of those already in the chain; a delete takes no position
  // because it finds the rule by its specification.
  if (action == Action::Insert) return {"-t", std::string(kTable), "-I", std::string(kChain), "1"};
  return {"-t", std::string(kTable), "-D", std::string(kChain)};
}

// Fails both when the command cannot be run and when it exits with a non-zero status, so success
// means the command accepted the change.
Awaitable<Result<void>> apply_rule(Family family, Action action, std::string veth, std::uint32_t limit,
                                   std::optional<std::string> tag) {
  auto status = co_await network::run(network::command_line(family, rule_args(action, veth, limit, tag)));
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!status->success()) {
    co_return std::unexpected(Error(fmt::format("{} {} {}/{} connlimit rule for {} exited with {}", program(family),
                                                action == Action::Insert ? "-I" : "-D", kTable, kChain, veth,
                                                status->to_string())));
  }
  co_return Result<void>{};
}

Awaitable<Result<ConntrackLimitGuard>> install(std::string veth, std::uint32_t limit,
                                               const shared_types::SandboxId& id) {
  // The shim's own namespace is the host's: the guard returns to it for the removal.
  platform::fs::UniqueFd root_netns(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  // Opened before any rule is added, so a failure here leaves nothing to undo.
  if (!root_netns) co_return std::unexpected(Error::os(errno));
  const auto tag = owner_tag(id);

  auto ipv4 = co_await apply_rule(Family::Ipv4, Action::Insert, veth, limit, tag);
  if (!ipv4) co_return std::unexpected(std::move(ipv4.error()));
  auto ipv6 = co_await apply_rule(Family::Ipv6, Action::Insert, veth, limit, tag);
  if (ipv6) co_return ConntrackLimitGuard(std::move(veth), tag, std::move(root_netns));

  // The IPv4 rule is already in place when IPv6 fails, so it is taken out again. The caller gets
  // the IPv6 error either way; a failed rollback is only logged.
  if (auto rolled_back = co_await apply_rule(Family::Ipv4, Action::Delete, veth, limit, tag); !rolled_back) {
    log::warn(kLogTarget, "conntrack_limit: rollback of {} rule for {} failed: {}", program(Family::Ipv4), veth,
              rolled_back.error().to_string());
  }
  co_return std::unexpected(std::move(ipv6.error()));
}

// Reports through counts instead of an error. If IPv4 lists one rule of this sandbox and one of
// another, and IPv6 cannot be listed, a successful deletion gives removed 1, left_to_other_sandbox
// 1 and unreadable_families 1.
Awaitable<RemovalCounts> remove_rules(std::string veth, std::string tag, bool reclaim_untagged) {
  RemovalCounts counts;
  for (const auto family : kFamilies) {
    auto listing = co_await list_rules(family);
    if (!listing) {
      log::warn(kLogTarget, "conntrack_limit: cannot read {} rules for {} ({}), leaving them in place: {}",
                program(family), veth, tag, listing.error().to_string());
      ++counts.unreadable_families;
      // The families are independent, so one that cannot be listed does not keep the other from
      // being cleared.
      continue;
    }
    for (const auto& rule : classify_listing(*listing, veth, tag)) {
      switch (rule.owner) {
        case RuleOwner::ThisSandbox:
          // The limit comes from the listed rule, not from the caller, so a rule is matched
          // whatever limit it was installed with.
          co_await delete_listed(family, veth, rule.limit, tag, tag, counts);
          break;
        case RuleOwner::Untagged:
          if (!reclaim_untagged) {
            ++counts.left_untagged;
            break;
          }
          log::info(kLogTarget,
                    "conntrack_limit: reclaiming untagged {} rule on {}; {} predates owner tagging so this rule is its "
                    "own",
                    program(family), veth, tag);
          // Passes no comment, because a specification with one would not match an untagged rule.
          co_await delete_listed(family, veth, rule.limit, std::nullopt, tag, counts);
          break;
        case RuleOwner::OtherSandbox:
          ++counts.left_to_other_sandbox;
          break;
      }
    }
  }
  if (counts.left_to_other_sandbox > 0) {
    log::warn(kLogTarget, "conntrack_limit: left {} rule(s) on {} in place: they are tagged for another sandbox, not {}",
              counts.left_to_other_sandbox, veth, tag);
  }
  if (counts.left_untagged > 0) {
    log::warn(kLogTarget,
              "conntrack_limit: left {} untagged rule(s) on {} in place: {} tagged its own rules, so an untagged rule "
              "here is not its to remove",
              counts.left_untagged, veth, tag);
  }
  co_return counts;
}

ConntrackLimitGuard::ConntrackLimitGuard(std::string veth, std::string tag, platform::fs::UniqueFd root_netns)
    : veth_(std::move(veth)), tag_(std::move(tag)), root_netns_(std::move(root_netns)) {}

// A destructor cannot await the removal, so it only reports the rules left behind. It stays silent
// once release() has moved the descriptor out.
ConntrackLimitGuard::~ConntrackLimitGuard() {
  if (!root_netns_) return;
  log::error(kLogTarget, "conntrack_limit: guard for {} dropped without release; its rules stay in place", veth_);
}

Awaitable<void> ConntrackLimitGuard::release() && {
  if (!root_netns_) co_return;
  // Captures copies, since veth_ is still needed for the warning after the removal has run.
  auto removal = [veth = veth_, tag = tag_]() -> Awaitable<Result<RemovalCounts>> {
    // The counts are logged by remove_rules itself.
    co_return co_await remove_rules(veth, tag, false);
  };
  // Moving the descriptor out marks the guard as released even if the namespace cannot be entered,
  // so a second release() returns at once.
  auto removed = co_await network::run_in_netns(std::move(root_netns_), std::move(removal));
  if (!removed) {
    // The rules stay; delete reclaims them by their tag.
    log::warn(kLogTarget, "conntrack_limit: teardown for {} could not enter root netns: {}", veth_,
              removed.error().to_string());
  }
}

}  // namespace kelvo::shim::network
