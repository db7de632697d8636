#pragma once

#include <cstdint>
#include <optional>

#include "platform/async/cancellation.hpp"
#include "platform/process/child.hpp"
#include "shim/vm/launch_config.hpp"

namespace kelvo::shim::vm {

// What a launch leaves for the stop and the hot-attach.
struct LaunchState {
  // The jail launcher's process (which execs into the VM monitor): set by the launch, taken by the stop.
  std::optional<platform::process::Child> child;
  std::optional<VmHandle> launched;                   // set by the launch, cleared by the stop
  std::optional<std::uint32_t> hotplug_dmb_size_mib;  // from the launch settings, copied into PUT drive records
  platform::async::CancellationToken token;           // cancelled by the stop: ends the VM's helper tasks
};

}  // namespace kelvo::shim::vm
