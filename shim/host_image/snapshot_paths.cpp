#include "shim/host_image/snapshot_paths.hpp"

#include <fmt/format.h>

#include "shared-types/validators.hpp"

namespace kelvo::shim::host_image {

platform::Result<void> check_snapshot_path(std::string_view path) {
  if (auto valid = shared_types::validate_printable_ascii("snapshot path", path); !valid) return valid;
  if (path.find(',') != std::string_view::npos) {
    return std::unexpected(platform::Error(fmt::format("snapshot path must not contain commas: {}", path)));
  }
  return {};
}

platform::Result<std::vector<std::string>> split_lowerdir(std::string_view lowerdir) {
  std::vector<std::string> elements;
  for (;;) {
    const auto colon = lowerdir.find(':');
    const auto element = lowerdir.substr(0, colon);
    if (auto valid = check_snapshot_path(element); !valid) return std::unexpected(std::move(valid.error()));
    elements.emplace_back(element);
    if (colon == std::string_view::npos) return elements;
    lowerdir.remove_prefix(colon + 1);
  }
}

}  // namespace kelvo::shim::host_image
