#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::platform::fs {

// The whole file, failing once it holds more than `max_bytes` ("<path> is
// larger than <max_bytes> bytes"). Other errors are the operating system's
// alone; callers add what they were doing.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Everything `fd` still has to give, failing once it holds more than
// `max_bytes` ("file is larger than <max_bytes> bytes"). Other errors are the
// operating system's alone.
Result<std::string> read_to_end(int fd, std::size_t max_bytes);

// Creates `path` and every missing ancestor with `mode`; directories that
// exist already are left as they are.
Result<void> create_directories(const std::filesystem::path& path, mode_t mode);

// The same, but the directories it creates get exactly `mode`, whatever the
// process's umask.
Result<void> create_directories_exact(const std::filesystem::path& path, mode_t mode);

// "/proc/self/fd/<fd>": the open file itself, not whatever its path names now.
std::string proc_self_fd_path(int fd);

// How many bytes the pipe or socket `fd` holds unread; none when it cannot be told.
std::optional<std::size_t> bytes_held(int fd);

// Writes all of `data` to `fd`, retrying interrupted and short writes.
Result<void> write_all(int fd, std::string_view data);

// Writes what the non-blocking `fd` takes now of `data` from `written` on,
// retrying interrupted and short writes and counting in `written`: true once
// all of `data` is in, false when `fd` would block. SIGPIPE is held back
// meanwhile (SigpipeHeld): a pipe whose reader has gone gives EPIPE.
Result<bool> write_available(int fd, std::string_view data, std::size_t& written);

// Creates or truncates the file and writes `data` in one loop that retries
// interrupted and short writes.
Result<void> write_file(const std::filesystem::path& path, std::string_view data, int mode = 0644);

// Writes `data` into a new temporary file of exactly `mode` beside `path`,
// syncs it, renames it over `path` and syncs the directory, so that readers
// see the old file or the whole new one, also after a crash. The temporary
// file has a name of its own and is made fresh, so nothing that stands at a
// name is ever written through; it is removed again on every failure.
Result<void> replace_file(const std::filesystem::path& path, std::string_view data, int mode);

}  // namespace kelvo::platform::fs
