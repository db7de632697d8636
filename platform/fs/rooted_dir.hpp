#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "shared-types/relative_path.hpp"

// A host directory that a pod can influence, reached only through its one
// open descriptor: every access below it resolves a relative path with
// openat2, never leaving the root and never following a symbolic link.
namespace kelvo::platform::fs {

class RootedDir {
 public:
  // Nothing is opened or created yet.
  explicit RootedDir(std::string path) : path_(std::move(path)) {}
  ~RootedDir();
  RootedDir(const RootedDir&) = delete;
  RootedDir& operator=(const RootedDir&) = delete;

  const std::string& path() const { return path_; }

  // The root's O_PATH descriptor, borrowed. The first call opens the
  // directory without following symbolic links; a missing one is an error,
  // never created, since a lookup must not make a pod's tree. A failed
  // attempt is made again by the next call. Concurrent first callers wait
  // for one attempt.
  Result<int> fd();

 private:
  std::string path_;
  std::mutex opening_;
  std::atomic<int> fd_{-1};
};

// The path of the absolute host `path` below `root`, compared component by
// component, as a safe relative path.
Result<shared_types::RelativePath> relative_under(const RootedDir& root, std::string_view path);

// Opens `relative` below the directory `root_fd` with `flags`, refusing to
// leave it or to follow any symbolic link (ELOOP, EXDEV). The error is the
// operating system's alone.
Result<UniqueFd> open_beneath(int root_fd, std::string_view relative, int flags);

// An entry below a root, opened once as itself (O_PATH, a symbolic link as
// the link): its status and, for a regular file, its content come from the
// same inode whatever is renamed over its path meanwhile.
struct OpenedEntry {
  UniqueFd fd;
  struct stat status;
};

// Fails like symlink_metadata.
Result<OpenedEntry> open_entry(RootedDir& root, const shared_types::RelativePath& relative);

// The content of an opened regular file, at most `max_bytes` of it; anything
// else is refused without being opened for reading.
Result<std::string> read_opened_file(const OpenedEntry& entry, const shared_types::RelativePath& relative,
                                     std::size_t max_bytes);

// The status of the entry itself: a symbolic link reports the link.
Result<struct stat> symlink_metadata(RootedDir& root, const shared_types::RelativePath& relative);

// The whole content of the regular file there, at most `max_bytes` of it. A
// symbolic link fails with ELOOP; anything but a regular file is refused
// without reading (a FIFO never blocks the caller).
Result<std::string> read_file_no_symlinks(RootedDir& root, const shared_types::RelativePath& relative,
                                          std::size_t max_bytes);

}  // namespace kelvo::platform::fs
