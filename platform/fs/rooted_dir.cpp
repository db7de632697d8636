/*
 * Reaches entries below a root directory without resolving the root's own path more than once it
 * has been opened. A host path becomes a RelativePath in relative_under(); the lookups then borrow
 * the root descriptor from RootedDir::fd() and resolve the rest from it through open_beneath().
 * open_entry() pins an inode that read_opened_file() can later read, while read_file_no_symlinks()
 * opens and reads in one go. Each step wraps the system error in its own context, which callers
 * see as a chain of prefixes.
 */
#include "platform/fs/rooted_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/openat2.hpp"
#include "shared-types/path_components.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::platform::fs {

namespace {

using shared_types::RelativePath;

// "the decoding error": where the first invalid UTF-8 sequence starts.
Error utf8_error(std::string_view text) {
  // The text must hold an invalid sequence, as relative_under() has checked, because finding one
  // is how the loop ends.
  std::size_t offset = 0;
  for (;;) {
    const auto c = shared_types::decode_utf8(text.substr(offset));
    if (!c.valid) {
      // A bad sequence that reaches the end of the text is reported as cut short. In "a\xFF/b" the
      // bad byte is at index 1 with more text after it, so it is reported as invalid, 1 byte long.
      if (offset + c.size == text.size()) {
        return Error(fmt::format("incomplete utf-8 byte sequence from index {}", offset));
      }
      return Error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.size, offset));
    }
    offset += c.size;
  }
}

// openat2 of a path below an open root, with the context the leaf operations share.
Result<UniqueFd> open_relative(int root_fd, const RelativePath& relative, int flags) {
  return with_context(open_beneath(root_fd, relative.path(), flags), "openat2_relative");
}

}  // namespace

RootedDir::~RootedDir() {
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

Result<int> RootedDir::fd() {
  // The usual path takes no mutex; this acquire pairs with the release store made after a
  // successful opening.
  if (const int fd = fd_.load(std::memory_order_acquire); fd >= 0) return fd;
  std::lock_guard lock(opening_);
  // Another caller may have opened the root while this one waited for the mutex; opening it again
  // would leak that first descriptor.
  if (const int fd = fd_.load(std::memory_order_acquire); fd >= 0) return fd;
  auto opened = openat2(AT_FDCWD, path_, OpenHow{.flags = O_PATH | O_DIRECTORY | O_CLOEXEC, .resolve = RESOLVE_NO_SYMLINKS});
  if (!opened) return std::unexpected(std::move(opened.error()).with_context("open root " + path_));
  const int fd = opened->release();
  // Reached only on success, so a failure leaves -1 in place and the next call tries again.
  fd_.store(fd, std::memory_order_release);
  return fd;
}

Result<RelativePath> relative_under(const RootedDir& root, std::string_view path) {
  const auto rest = shared_types::strip_path_prefix(path, root.path());
  if (!rest) return std::unexpected(Error(fmt::format("source {} is not under root {}", path, root.path())));
  if (!shared_types::is_valid_utf8(*rest)) return std::unexpected(utf8_error(*rest));
  std::string_view trimmed = *rest;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // For the root itself the trimmed rest is empty, which the parse refuses.
  auto relative = RelativePath::parse("relative_under", std::string(trimmed));
  if (!relative) {
    return std::unexpected(
        std::move(relative.error()).with_context(fmt::format("source {} produced invalid relative path", path)));
  }
  return relative;
}

// A ".." is allowed as long as it stays inside: "a/../a/b/file" resolves, "a/../../outside" does
// not.
Result<UniqueFd> open_beneath(int root_fd, std::string_view relative, int flags) {
  return openat2(root_fd, relative,
                 OpenHow{.flags = static_cast<std::uint64_t>(flags), .resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS});
}

Result<OpenedEntry> open_entry(RootedDir& root, const RelativePath& relative) {
  const std::string context = "symlink_metadata open " + relative.path();
  auto root_fd = with_context(root.fd(), context);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  // O_PATH together with O_NOFOLLOW is what lets a final symbolic link be opened as itself under
  // RESOLVE_NO_SYMLINKS; links in earlier components still fail.
  auto fd = with_context(open_relative(*root_fd, relative, O_PATH | O_NOFOLLOW | O_CLOEXEC), context);
  if (!fd) return std::unexpected(std::move(fd.error()));
  OpenedEntry entry{std::move(*fd), {}};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the status describes
  // the inode just opened.
  if (::fstatat(entry.fd.get(), "", &entry.status, AT_EMPTY_PATH) != 0) {
    return std::unexpected(Error::os(errno).with_context("fstatat " + relative.path()));
  }
  return entry;
}

Result<std::string> read_opened_file(const OpenedEntry& entry, const RelativePath& relative, std::size_t max_bytes) {
  const std::string context = "read " + relative.path();
  if (!S_ISREG(entry.status.st_mode)) return std::unexpected(Error("not a regular file").with_context(context));
  // Reopening the descriptor's own inode: no path is resolved again.
  UniqueFd fd(::open(proc_self_fd_path(entry.fd.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::os(errno).with_context(context));
  return with_context(read_to_end(fd.get(), max_bytes), context);
}

Result<struct stat> symlink_metadata(RootedDir& root, const RelativePath& relative) {
  auto entry = open_entry(root, relative);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return entry->status;
}

Result<std::string> read_file_no_symlinks(RootedDir& root, const RelativePath& relative, std::size_t max_bytes) {
  const std::string context = "read_file_no_symlinks open " + relative.path();
  auto root_fd = with_context(root.fd(), context);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  // Non-blocking, so that a FIFO put where a file was expected is refused instead of waited on.
  auto fd = with_context(
      open_relative(*root_fd, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), context);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const std::string read_context = "read " + relative.path();
  struct stat status {};
  // The type is asked of the open descriptor, so it is that of the very file read below. A
  // directory also opens with O_RDONLY and is turned away here.
  if (::fstat(fd->get(), &status) != 0) return std::unexpected(Error::os(errno).with_context(read_context));
  if (!S_ISREG(status.st_mode)) return std::unexpected(Error("not a regular file").with_context(read_context));
  return with_context(read_to_end(fd->get(), max_bytes), read_context);
}

}  // namespace kelvo::platform::fs
