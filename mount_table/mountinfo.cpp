/*
 * Reads the mount table on the blocking pool, parses it once the coroutine resumes, and searches
 * parsed entries by source.
 */
#include "mount_table/mountinfo.hpp"

#include <string>

#include "mount_table/escapes.hpp"
#include "mount_table/mountinfo_parser.hpp"
#include "platform/fs/files.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::mount_table {

namespace {

// Some 200 bytes a mount: room for tens of thousands of mounts.
constexpr std::size_t kMountinfoMaxBytes = 16 * 1024 * 1024;

}  // namespace

platform::Awaitable<platform::Result<std::vector<MountEntry>>> read_mountinfo(platform::async::BlockingPool& pool,
                                                                              shared_types::HostPaths paths) {
  // The job owns its resolved path, because it may outlive a caller that is cancelled while
  // waiting.
  auto read = [file = paths("/proc/self/mountinfo")] { return platform::fs::read_file(file, kMountinfoMaxBytes); };
  platform::Result<std::string> bytes = co_await pool.run(std::move(read));
  // A job that threw arrives here as an error too, and gets the same context as a failed read.
  if (!bytes) co_return std::unexpected(std::move(bytes.error()).with_context("read /proc/self/mountinfo"));
  co_return parse_mountinfo(*bytes);
}

std::vector<std::string> mounts_on_device(std::span<const MountEntry> entries, std::string_view device) {
  std::vector<std::string> points;
  for (const auto& entry : entries) {
    // An entry without a source matches no device, not even an empty name.
    if (entry.mount_source && *entry.mount_source == device) {
      points.push_back(shared_types::lossy_utf8(decode_mountinfo_escapes(entry.mount_point.native())));
    }
  }
  return points;
}

}  // namespace kelvo::mount_table
