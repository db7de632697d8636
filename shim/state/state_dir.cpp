#include "shim/state/state_dir.hpp"

namespace kelvo::shim::state {

std::filesystem::path state_dir(const shared_types::HostPaths& paths, std::string_view sandbox_id) {
  return paths(kStateRoot) / sandbox_id;
}

}  // namespace kelvo::shim::state
