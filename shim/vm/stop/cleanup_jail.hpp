#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/async/asio.hpp"
#include "shim/vm/cleanup_error.hpp"
#include "shim/vm/vm_services.hpp"

namespace kelvo::shim::vm::stop {

// The log target of the jail clean-up, shared with the delete action.
inline constexpr std::string_view kCleanupLogTarget = "kelvo_sandbox_shim::sandbox_cleanup";

// Unmounts what is left under `jail_dir` and, once no mount remains there,
// removes it and `data_dir`. Mounts still there after 500 ms keep the jail
// (MountsRemaining); `data_dir` then goes only when nothing is mounted under it.
// The delete action runs this on paths alone, after a crash.
platform::Awaitable<std::expected<void, CleanupError>> cleanup_jail(const VmServices& services,
                                                                    std::filesystem::path jail_dir,
                                                                    std::filesystem::path data_dir);

}  // namespace kelvo::shim::vm::stop
