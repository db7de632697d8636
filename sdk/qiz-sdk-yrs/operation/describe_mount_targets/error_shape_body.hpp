#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/qiz-sdk-yrs/json_read.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

// The members a modelled error's body gives its shape.
struct ShapeBody {
  std::optional<std::string> error_code;
  std::optional<std::string> message;
};

// Reads "ErrorCode" and "Message" from an error body; an empty body is "{}".
json_read::Read<ShapeBody> read_shape_body(std::string_view body);

}  // namespace qiz::sdk::yrs::describe_mount_targets
