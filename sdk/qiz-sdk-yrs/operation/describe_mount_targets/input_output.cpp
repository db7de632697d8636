/*
 * Renders the operation's input and output as debug text, field by field under fixed labels, so a
 * member added to either struct shows up only once it is added here too.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/input_output.hpp"

#include "sdk/qiz-sdk-yrs/debug_fields.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

std::string debug_text(const DescribeMountTargetsInput& input) {
  return DebugFields("DescribeMountTargetsInput")
      .value("max_items", input.max_items)
      .text("marker", input.marker)
      .text("file_system_id", input.file_system_id)
      .text("mount_target_id", input.mount_target_id)
      .text("access_point_id", input.access_point_id)
      .finish();
}

// The labels follow the member names except for request_id, which is printed as "_request_id".
std::string debug_text(const DescribeMountTargetsOutput& output) {
  return DebugFields("DescribeMountTargetsOutput")
      .text("marker", output.marker)
      .value("mount_targets", output.mount_targets)
      .text("next_marker", output.next_marker)
      .text("_request_id", output.request_id)
      .finish();
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
