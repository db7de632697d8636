#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/mount_target_description.hpp"

namespace kelvo::shim::service::volume {

// The address to mount `file_system_id` from, among the service's listing:
// the first Available target in `zone_id` with an address, else the first
// Available one anywhere (logged, as it may cost cross-zone traffic); its
// IPv4 address before its IPv6 one. The address goes to the guest's mount
// options, so text that is not an address literal of its field's family
// counts as no address.
platform::Result<std::string> select_mount_target(
    std::span<const qiz::sdk::yrs::describe_mount_targets::MountTargetDescription> targets, std::string_view zone_id,
    std::string_view file_system_id);

}  // namespace kelvo::shim::service::volume
