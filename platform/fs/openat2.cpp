/*
 * Turns a string_view path into a C string and passes it to the kernel's openat2 by system call
 * number, returning an owned descriptor or the bare errno.
 */
#include "platform/fs/openat2.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace kelvo::platform::fs {

namespace {

constexpr long kOpenat2Syscall = 437;
// A target with another number or record size fails to build instead of making a wrong call.
static_assert(SYS_openat2 == kOpenat2Syscall);
static_assert(sizeof(open_how) == 24);

// Short paths, the usual case, become C strings without an allocation.
constexpr std::size_t kStackPathBytes = 1024;

Result<UniqueFd> call_openat2(int dir_fd, const char* path, const OpenHow& how) {
  open_how request{};
  request.flags = how.flags;
  request.mode = how.mode;
  request.resolve = how.resolve;
  const long fd = ::syscall(kOpenat2Syscall, dir_fd, path, &request, sizeof(request));
  if (fd < 0) return std::unexpected(Error::os(errno));
  return UniqueFd(static_cast<int>(fd));
}

}  // namespace

Result<UniqueFd> openat2(int dir_fd, std::string_view path, const OpenHow& how) {
  // A C string ends at its first NUL, so "a\0b" would otherwise open "a".
  if (path.find('\0') != std::string_view::npos) return std::unexpected(Error::os(EINVAL));
  // Strictly less leaves room for the terminator: 1023 bytes fit the buffer, 1024 go to the heap.
  if (path.size() < kStackPathBytes) {
    std::array<char, kStackPathBytes> buffer;
    std::memcpy(buffer.data(), path.data(), path.size());
    buffer[path.size()] = '\0';
    return call_openat2(dir_fd, buffer.data(), how);
  }
  const std::string heap_copy(path);
  return call_openat2(dir_fd, heap_copy.c_str(), how);
}

}  // namespace kelvo::platform::fs
