#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "shim/vm/vm_services.hpp"

namespace kelvo::shim::vm::stop {

// How long the clean-up waits for the mounts under a jail to go.
inline constexpr std::chrono::milliseconds kMountWaitBound{500};

// The mount points at or under `dir`, deepest first, from this process's
// mount table; the reader's error unchanged.
platform::Awaitable<platform::Result<std::vector<std::filesystem::path>>> find_remaining_mounts(
    const VmServices& services, std::filesystem::path dir);

// Unmounts what is under `dir` until nothing is left or the bound has passed.
// The mount points still there (none on success), or the last read error.
platform::Awaitable<platform::Result<std::vector<std::filesystem::path>>> wait_for_no_mounts(const VmServices& services,
                                                                                             std::filesystem::path dir);

}  // namespace kelvo::shim::vm::stop
