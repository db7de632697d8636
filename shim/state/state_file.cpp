#include "shim/state/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "shim/state/state_dir.hpp"

namespace kelvo::shim::state {

platform::Result<void> write_state_file(const shared_types::HostPaths& paths, std::string_view sandbox_id,
                                        std::string_view name, std::string_view content) {
  const auto dir = state_dir(paths, sandbox_id);
  if (auto made = platform::fs::create_directories(dir, 0700); !made) return made;
  const auto final_path = dir / name;
  auto temp_path = final_path;
  temp_path += ".tmp";
  platform::fs::UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(platform::Error::os(errno));
  if (auto written = platform::fs::write_all(fd.get(), content); !written) return written;
  int synced = 0;
  do {
    synced = ::fsync(fd.get());
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return std::unexpected(platform::Error::os(errno));
  if (::close(fd.release()) != 0) return std::unexpected(platform::Error::os(errno));
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return std::unexpected(platform::Error::os(errno));
  return {};
}

}  // namespace kelvo::shim::state
