#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error/error.hpp"
#include "shared-types/host_paths.hpp"

// systemd's Manager on the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the
// standard socket when that is unset). Each call opens a connection of its
// own and blocks until systemd answers; the first one loads libsystemd, and
// fails with the loader's error when it cannot.
namespace kelvo::shim::host {

// StartTransientUnit(unit, "replace", the scope properties, no auxiliary
// units) for the scope of `pid` in `slice`; the file system at
// "/sys/fs/cgroup" decides the I/O accounting property. The job path is not used.
platform::Result<void> start_transient_unit(const shared_types::HostPaths& paths, std::string_view slice,
                                            std::string_view unit, std::uint32_t pid);

// StopUnit(unit, "replace"); does not wait for the stop job.
platform::Result<void> stop_unit(std::string_view unit);

}  // namespace kelvo::shim::host
