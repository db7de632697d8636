#pragma once

#include <filesystem>

#include "platform/error/error.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/delete/diagnostics.hpp"

namespace kelvo::shim {

// Sends SIGKILL to the VM monitor that the "vm.pid" record in `state_dir`
// names, when that very process still runs: a process that reused its pid is
// left alone. A missing record or a process that is gone is success. Does not
// wait for the process to end.
platform::Result<void> signal_orphaned_vm(const std::filesystem::path& state_dir, const shared_types::SandboxId& id,
                                          const Diagnostics& diagnostics);

}  // namespace kelvo::shim
