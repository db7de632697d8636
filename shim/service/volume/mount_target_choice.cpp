#include "shim/service/volume/mount_target_choice.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shim/service/log_target.hpp"

namespace kelvo::shim::service::volume {

namespace {

using qiz::sdk::yrs::describe_mount_targets::LifeCycleState;
using qiz::sdk::yrs::describe_mount_targets::MountTargetDescription;

bool is_literal(int family, const std::optional<std::string>& text) {
  if (!text) return false;
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(family, text->c_str(), address) == 1;
}

// The target's address, its IPv4 one first; none when neither is a literal.
std::optional<std::string> address_of(const MountTargetDescription& target) {
  if (is_literal(AF_INET, target.ip_address)) return target.ip_address;
  if (is_literal(AF_INET6, target.ipv6_address)) return target.ipv6_address;
  return std::nullopt;
}

}  // namespace

platform::Result<std::string> select_mount_target(std::span<const MountTargetDescription> targets,
                                                  std::string_view zone_id, std::string_view file_system_id) {
  std::vector<const MountTargetDescription*> available;
  for (const auto& target : targets) {
    if (target.life_cycle_state.kind() == LifeCycleState::Kind::Available) available.push_back(&target);
  }
  if (available.empty()) {
    return std::unexpected(platform::Error(
        fmt::format("no mount targets in Available state for {} (returned={})", file_system_id, targets.size())));
  }
  for (const auto* target : available) {
    if (target->availability_zone_id != zone_id) continue;
    if (auto address = address_of(*target)) return std::move(*address);
  }
  for (const auto* target : available) {
    auto address = address_of(*target);
    if (!address) continue;
    platform::log::warn(kServiceLogTarget,
                        "no Available mount target in parent AZ {} for {}; using {} in AZ {}. This mount may incur "
                        "cross-AZ data-transfer charges.",
                        zone_id, file_system_id, *address, target->availability_zone_id.value_or("unknown"));
    return std::move(*address);
  }
  return std::unexpected(
      platform::Error(fmt::format("no mount target has an IPv4 or IPv6 address for {}", file_system_id)));
}

}  // namespace kelvo::shim::service::volume
