#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shared-types/host_paths.hpp"

// The records a sandbox start leaves for a later `delete` to find the host
// resources by. Failures are logged and never stop the start.
namespace kelvo::shim::state {

// Writes "metadata" for the networking about to be set up, and again before
// each host veth's rules go in, so that a shim killed midway leaves the
// record of everything it may have touched.
void persist_network_metadata(const shared_types::HostPaths& paths, std::string_view sandbox_id,
                              std::string_view netns_path, std::string_view tap_name,
                              std::span<const std::string> host_veths);

// Writes "vm.pid" for the VM monitor `pid`; nothing, silently, when that
// process is already gone.
void persist_vm_pid(const shared_types::HostPaths& paths, std::string_view sandbox_id, std::uint32_t pid);

}  // namespace kelvo::shim::state
