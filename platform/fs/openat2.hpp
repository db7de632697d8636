#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::platform::fs {

// The kernel's open_how record: open flags, creation mode and resolve flags.
struct OpenHow {
  std::uint64_t flags = 0;
  std::uint64_t mode = 0;
  std::uint64_t resolve = 0;
};

// openat2(2) relative to `dir_fd` (or AT_FDCWD). A path with a NUL byte fails
// with EINVAL without a system call; a kernel without openat2 fails with
// ENOSYS, never falling back to a call that resolves less strictly. The error
// is the operating system's alone (Error::os_errno() holds the errno).
Result<UniqueFd> openat2(int dir_fd, std::string_view path, const OpenHow& how);

}  // namespace kelvo::platform::fs
