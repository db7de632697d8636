/*
 * Derives a drive's serial from the device, raw device and inode numbers of its node under the
 * jail root. The path is checked first, then the blocking stat runs on the pool while the
 * coroutine waits.
 */
#include "shim/vm/drive_serial.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/error/os_error.hpp"
#include "protocol/drive_serial.hpp"

namespace kelvo::shim::vm {

platform::Awaitable<std::expected<std::string, VmError>> drive_serial(platform::async::BlockingPool& pool,
                                                                      std::filesystem::path jail_root,
                                                                      std::filesystem::path host_path) {
  // "." and ".." would name the jail root or its parent, never a drive node.
  if (!host_path.has_filename() || host_path.filename() == "." || host_path.filename() == "..") {
    co_return std::unexpected(VmError::api(fmt::format("no filename in {}", host_path.string())));
  }
  // The host path's directories are dropped: "/data/a.img" with the jail root "/jail" gives
  // "/jail/a.img".
  const auto node = jail_root / host_path.filename();
  // errno belongs to the thread that made the call, so it is turned into text in here and not
  // after the co_await.
  auto read_node = [node]() -> std::expected<std::string, VmError> {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) {
      return std::unexpected(VmError::api(fmt::format("stat {}: {}", node.string(), platform::os_error_text(errno))));
    }
    return protocol::drive_serial(st.st_dev, st.st_rdev, st.st_ino);
  };
  auto serial = co_await pool.run(std::move(read_node));
  if (!serial)
    co_return std::unexpected(VmError::api(fmt::format("stat {}: {}", node.string(), serial.error().to_string())));
  co_return std::move(*serial);
}

}  // namespace kelvo::shim::vm
