#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shim/vm/vm_error.hpp"

// The disk tools the image set-up runs (losetup, mkfs.ext4, mount, umount),
// found through PATH. Each call blocks until the program has ended: callers
// run on the blocking pool.
namespace kelvo::shim::vm::disk {

// Runs `program` with `args` to the end and returns its standard output. A
// failure to start or watch it is Io; an unsuccessful exit is Api "<program>:
// <its standard error>", invalid UTF-8 replaced.
std::expected<std::string, VmError> run_output(std::string program, std::vector<std::string> args);

// run_output without the output.
std::expected<void, VmError> run_checked(std::string program, std::vector<std::string> args);

// "losetup -d <device>"; a failure is logged, never returned.
void detach_loop(const std::string& device);

}  // namespace kelvo::shim::vm::disk
