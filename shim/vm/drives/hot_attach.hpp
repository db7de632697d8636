#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/guarded.hpp"
#include "shim/vm/api_records.hpp"
#include "shim/vm/jail_paths.hpp"

namespace kelvo::shim::vm::drives {

// Bind-mounts the host file `source` onto `target` in the jail (creating an
// empty file there first when needed) and remounts it nosuid, nodev and
// noexec, so the monitor can read and write the file but never run or
// interpret it as a device. A failed remount undoes the bind mount.
std::expected<void, VmError> bind_mount_into_jail(const std::filesystem::path& source,
                                                  const std::filesystem::path& target);

// What the hot-attach keeps between attaches.
struct AttachedDrives {
  platform::async::Guarded<std::vector<std::string>> bind_mounts;  // made inside the jail
  platform::async::Guarded<std::set<std::string>> known;           // accepted by the monitor with PUT
};

// The first attach of a drive id PUTs the full record, with the launch's
// `dmb_size_mib`; later ones PATCH it.
platform::Awaitable<std::expected<void, VmError>> attach_drive(const VmJail& jail, AttachedDrives& drives,
                                                               std::optional<std::uint32_t> dmb_size_mib,
                                                               std::string drive_id,
                                                               std::optional<std::filesystem::path> host_path,
                                                               std::optional<DriveRateLimit> rate_limit);

}  // namespace kelvo::shim::vm::drives
