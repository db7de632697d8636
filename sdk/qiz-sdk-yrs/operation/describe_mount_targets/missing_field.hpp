#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-types/build_error.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

// "<field> was not specified but it is required when building <type>".
inline std::unexpected<forgix::types::BuildError> missing_field(std::string_view field, std::string_view type) {
  return std::unexpected(forgix::types::BuildError::missing_field(
      std::string(field),
      std::string(field) + " was not specified but it is required when building " + std::string(type)));
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
