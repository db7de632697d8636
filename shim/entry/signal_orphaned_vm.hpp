#pragma once

#include <expected>
#include <filesystem>

#include "platform/error/error.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/entry/diagnostics.hpp"
#include "shim/entry/state_record.hpp"

namespace kelvo::shim::entry {

// Why signal_orphaned_vm failed, and whether a later run may do better: not
// for a record that cannot be read for good, cannot be parsed or names a pid
// no process can have.
struct OrphanedVmError {
  platform::Error error;
  bool retryable = true;
};

// Sends SIGKILL to the VM monitor that the "vm.pid" record in `state_dir`
// names, read with `read_record`, when that very process still runs: a
// process that reused its pid is left alone. A missing record or a process
// that is gone is success. Does not wait for the process to end.
std::expected<void, OrphanedVmError> signal_orphaned_vm(const std::filesystem::path& state_dir,
                                                        const shared_types::SandboxId& id,
                                                        const ReadRecord& read_record, const Diagnostics& diagnostics);

// Sends SIGKILL to every process in the process table `proc` whose root or
// working directory lies in `jail_dir`: a VM monitor whose shim died between
// launching it and recording its pid. Directories are compared by identity,
// so a process of another mount namespace is never taken for one of this
// jail's. Does not wait for them to end.
void signal_jailed_processes(const std::filesystem::path& proc, const std::filesystem::path& jail_dir,
                             const shared_types::SandboxId& id, const Diagnostics& diagnostics);

}  // namespace kelvo::shim::entry
