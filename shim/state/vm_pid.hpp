#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::shim::state {

// The file in the runtime state directory that names the VM monitor process.
inline constexpr std::string_view kVmPidFile = "vm.pid";

// The VM monitor process, named so that a later process with the same pid is
// never mistaken for it.
struct PersistedVmPid {
  std::uint32_t pid = 0;
  std::uint64_t inode_id = 0;  // the pidfs inode number of a pidfd on the process

  friend bool operator==(const PersistedVmPid&, const PersistedVmPid&) = default;
};

// Compact JSON without a trailing newline: {"pid":4242,"inode_id":9217}.
std::string format_persisted_vm_pid(const PersistedVmPid& record);

// Reads the JSON strictly: the two members in any order with unknown members
// skipped, or the array [pid, inode_id], with white space around. A missing
// or repeated member, a value that is not an integer in range, or anything
// but white space after the value fails.
platform::Result<PersistedVmPid> parse_persisted_vm_pid(std::string_view text);

// The record for the running process `pid`; nullopt when it no longer exists.
platform::Result<std::optional<PersistedVmPid>> persisted_vm_pid_of(std::uint32_t pid);

}  // namespace kelvo::shim::state
