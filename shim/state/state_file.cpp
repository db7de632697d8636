#include "shim/state/state_file.hpp"

#include "platform/fs/files.hpp"
#include "shim/state/state_dir.hpp"

namespace kelvo::shim::state {

platform::Result<void> write_state_file(const shared_types::HostPaths& paths, std::string_view sandbox_id,
                                        std::string_view name, std::string_view content) {
  const auto dir = state_dir(paths, sandbox_id);
  if (auto made = platform::fs::create_directories(dir, 0700); !made) return made;
  return platform::fs::replace_file(dir / name, content, 0600);
}

}  // namespace kelvo::shim::state
