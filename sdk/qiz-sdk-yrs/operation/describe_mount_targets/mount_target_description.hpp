#pragma once

#include <expected>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-types/build_error.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/life_cycle_state.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

// One mount target of a file system, as the service describes it.
struct MountTargetDescription {
  std::optional<std::string> owner_id{};
  std::string mount_target_id{};
  std::string file_system_id{};
  std::string subnet_id{};
  LifeCycleState life_cycle_state;
  std::optional<std::string> ip_address{};
  std::optional<std::string> ipv6_address{};
  std::optional<std::string> network_interface_id{};
  std::optional<std::string> availability_zone_id{};
  std::optional<std::string> availability_zone_name{};
  std::optional<std::string> vpc_id{};

  friend bool operator==(const MountTargetDescription&, const MountTargetDescription&) = default;
};

std::string debug_text(const MountTargetDescription& description);

// Every member may be set or left unset; build() checks the required ones.
struct MountTargetDescriptionBuilder {
  std::optional<std::string> owner_id{};
  std::optional<std::string> mount_target_id{};
  std::optional<std::string> file_system_id{};
  std::optional<std::string> subnet_id{};
  std::optional<LifeCycleState> life_cycle_state{};
  std::optional<std::string> ip_address{};
  std::optional<std::string> ipv6_address{};
  std::optional<std::string> network_interface_id{};
  std::optional<std::string> availability_zone_id{};
  std::optional<std::string> availability_zone_name{};
  std::optional<std::string> vpc_id{};

  // MissingField naming the first absent one of mount_target_id,
  // file_system_id, subnet_id, life_cycle_state.
  std::expected<MountTargetDescription, forgix::types::BuildError> build() &&;
};

}  // namespace qiz::sdk::yrs::describe_mount_targets
