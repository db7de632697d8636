#pragma once

#include <optional>
#include <string>

#include "platform/async/guarded.hpp"
#include "shim/vm/launch_config.hpp"
#include "shim/vm/vm_backend.hpp"

namespace kelvo::shim::sandbox {

// The VM monitor's scope unit, while there is one.
using VmmScopeSlot = platform::async::Guarded<std::optional<std::string>>;

// The sandbox's VM: what every launch starts from, the backend that runs it
// and the VM monitor's systemd scope.
struct SandboxVm {
  // The kernel, the overlay formatting, the device memory buffer sizes and
  // the CPU and debug flags.
  const vm::VmLaunchConfig launch_template;
  const vm::SharedVmBackend backend;
  // Never locked together with `backend`.
  VmmScopeSlot scope{};
};

}  // namespace kelvo::shim::sandbox
