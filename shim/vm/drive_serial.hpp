#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/async/blocking_pool.hpp"
#include "shim/vm/vm_error.hpp"

namespace kelvo::shim::vm {

// The serial under which the guest sees the drive attached from `host_path`:
// taken from the node the VM monitor opens, the jail root joined with the
// host path's file name.
platform::Awaitable<std::expected<std::string, VmError>> drive_serial(platform::async::BlockingPool& pool,
                                                                      std::filesystem::path jail_root,
                                                                      std::filesystem::path host_path);

}  // namespace kelvo::shim::vm
