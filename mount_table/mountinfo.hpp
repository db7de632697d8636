#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mount_table/mount_entry.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/error/error.hpp"
#include "shared-types/host_paths.hpp"

namespace kelvo::mount_table {

// This process's mount table ("/proc/self/mountinfo" as seen through
// `paths`), read on `pool` so that no io thread waits on the proc file
// system. A fresh list per call, in file order. Errors carry the context
// "read /proc/self/mountinfo" or "parse mountinfo".
platform::Awaitable<platform::Result<std::vector<MountEntry>>> read_mountinfo(platform::async::BlockingPool& pool,
                                                                              shared_types::HostPaths paths);

// The mount points (decoded, lossy text) of every entry whose source is
// exactly `device`, in table order.
std::vector<std::string> mounts_on_device(std::span<const MountEntry> entries, std::string_view device);

}  // namespace kelvo::mount_table
