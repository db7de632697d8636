/*
 * Holds the plain data that goes into and comes out of one DescribeMountTargets call. Members are
 * optional, so an unset value stays distinct from an empty one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/mount_target_description.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

// What to list; every member is optional.
struct DescribeMountTargetsInput {
  std::optional<std::int32_t> max_items{};
  std::optional<std::string> marker{};
  std::optional<std::string> file_system_id{};
  std::optional<std::string> mount_target_id{};
  std::optional<std::string> access_point_id{};

  // Compares member by member; an unset marker is not equal to an empty one.
  friend bool operator==(const DescribeMountTargetsInput&, const DescribeMountTargetsInput&) = default;
};

// One page of mount targets.
struct DescribeMountTargetsOutput {
  std::optional<std::string> marker{};
  // Unset and an empty list are different values and compare unequal.
  std::optional<std::vector<MountTargetDescription>> mount_targets{};
  std::optional<std::string> next_marker{};
  // From the response's headers, not its body.
  std::optional<std::string> request_id{};

  // Includes request_id, so two equal pages from different requests can still differ.
  friend bool operator==(const DescribeMountTargetsOutput&, const DescribeMountTargetsOutput&) = default;
};

std::string debug_text(const DescribeMountTargetsInput& input);
std::string debug_text(const DescribeMountTargetsOutput& output);

}  // namespace qiz::sdk::yrs::describe_mount_targets
