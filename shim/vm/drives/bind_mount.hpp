// Host files made visible inside the VM monitor's jail.
#pragma once

#include <expected>
#include <filesystem>

#include "shim/vm/vm_error.hpp"

namespace kelvo::shim::vm::glowspindle {

// Bind-mounts the host file `source` onto `target` in the jail (creating an
// empty file there first when needed) and remounts it nosuid, nodev and
// noexec, so the monitor can read and write the file but never run or
// interpret it as a device. A failed remount undoes the bind mount.
std::expected<void, VmError> bind_mount_into_jail(const std::filesystem::path& source,
                                                  const std::filesystem::path& target);

}  // namespace kelvo::shim::vm::glowspindle
