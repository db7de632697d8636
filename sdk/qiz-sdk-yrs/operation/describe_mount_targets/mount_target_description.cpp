/*
 * Turns a loosely filled builder into a complete mount target description and renders descriptions
 * as debug text. Required members lose their optional wrapper on the way, so code holding a
 * description need not check them again.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/mount_target_description.hpp"

#include "sdk/qiz-sdk-yrs/debug_fields.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/missing_field.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

std::expected<MountTargetDescription, forgix::types::BuildError> MountTargetDescriptionBuilder::build() && {
  constexpr std::string_view kType = "MountTargetDescription";
  // The checks run in a fixed order and stop at the first gap: with both file_system_id and
  // subnet_id unset, only file_system_id is named. They test presence alone, so an empty string
  // passes.
  if (!mount_target_id) return missing_field("mount_target_id", kType);
  if (!file_system_id) return missing_field("file_system_id", kType);
  if (!subnet_id) return missing_field("subnet_id", kType);
  if (!life_cycle_state) return missing_field("life_cycle_state", kType);
  // The dereferences rely on the four checks above. Designated initializers must keep the order in
  // which the struct declares its members.
  return MountTargetDescription{
      .owner_id = std::move(owner_id),
      .mount_target_id = std::move(*mount_target_id),
      .file_system_id = std::move(*file_system_id),
      .subnet_id = std::move(*subnet_id),
      .life_cycle_state = std::move(*life_cycle_state),
      .ip_address = std::move(ip_address),
      .ipv6_address = std::move(ipv6_address),
      .network_interface_id = std::move(network_interface_id),
      .availability_zone_id = std::move(availability_zone_id),
      .availability_zone_name = std::move(availability_zone_name),
      .vpc_id = std::move(vpc_id),
  };
}

// The state is rendered by its own debug_text first and passed on as ready text, such as
// Available.
std::string debug_text(const MountTargetDescription& d) {
  return DebugFields("MountTargetDescription")
      .text("owner_id", d.owner_id)
      .text("mount_target_id", d.mount_target_id)
      .text("file_system_id", d.file_system_id)
      .text("subnet_id", d.subnet_id)
      .raw("life_cycle_state", debug_text(d.life_cycle_state))
      .text("ip_address", d.ip_address)
      .text("ipv6_address", d.ipv6_address)
      .text("network_interface_id", d.network_interface_id)
      .text("availability_zone_id", d.availability_zone_id)
      .text("availability_zone_name", d.availability_zone_name)
      .text("vpc_id", d.vpc_id)
      .finish();
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
