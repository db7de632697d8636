#include "shared-types/host_paths.hpp"

namespace kelvo::shared_types {

std::filesystem::path HostPaths::operator()(std::string_view absolute) const {
  while (absolute.starts_with('/')) absolute.remove_prefix(1);
  return root_ / absolute;
}

}  // namespace kelvo::shared_types
