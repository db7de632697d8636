#include "shared-types/container_id.hpp"

#include "shared-types/validators.hpp"

namespace kelvo::shared_types {

platform::Result<ContainerId> ContainerId::parse(std::string text) {
  constexpr std::string_view kName = "container_id";
  if (auto valid = validate_no_whitespace(kName, text); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_id_chars(kName, text); !valid) return std::unexpected(std::move(valid.error()));
  return ContainerId(std::move(text));
}

}  // namespace kelvo::shared_types
