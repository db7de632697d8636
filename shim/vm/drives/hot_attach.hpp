#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "shim/vm/glowspindle_vm.hpp"

namespace kelvo::shim::vm::drives {

// Bind-mounts the host file `source` onto `target` in the jail (creating an
// empty file there first when needed) and remounts it nosuid, nodev and
// noexec, so the monitor can read and write the file but never run or
// interpret it as a device. A failed remount undoes the bind mount.
std::expected<void, VmError> bind_mount_into_jail(const std::filesystem::path& source,
                                                  const std::filesystem::path& target);

// The first attach of a drive id PUTs the full record; later ones PATCH it.
platform::Awaitable<std::expected<void, VmError>> attach_drive(GlowspindleVm& vm, std::string drive_id,
                                                               std::optional<std::filesystem::path> host_path,
                                                               std::optional<DriveRateLimit> rate_limit);

}  // namespace kelvo::shim::vm::drives
