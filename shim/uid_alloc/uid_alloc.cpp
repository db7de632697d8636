#include "shim/uid_alloc/uid_alloc.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "crypto/bindings/rand.hpp"
#include "platform/error/os_error.hpp"
#include "platform/fs/files.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/decimal.hpp"

namespace kelvo::shim::uid_alloc {

namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using platform::fs::UniqueFd;

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::uid_alloc";
constexpr std::uint32_t kRangeSize = kLastUid - kFirstUid + 1;
// /etc/passwd and /etc/group of a node list a handful of system accounts.
constexpr std::size_t kIdFileMaxBytes = 16 * 1024 * 1024;

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  const auto value = shared_types::parse_u64(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// The third field of every line: the ids a passwd or group file already uses.
void add_listed_ids(const fs::path& file, std::string_view name, std::unordered_set<std::uint32_t>& taken) {
  auto text = platform::fs::read_file(file, kIdFileMaxBytes);
  if (!text) {
    log::warn(kLogTarget, "uid_alloc: failed to read {}: {}", name, text.error().to_string());
    return;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto third = line.substr(second + 1, line.find(':', second + 1) - second - 1);
    if (auto id = parse_u32(third)) taken.insert(*id);
  }
}

// Root truncates and writes what it opens here: nobody else may plant a
// link or a device in this directory.
constexpr mode_t kLockDirMode = 0700;

// `name` below `dir_fd` opened with `flags`, when it is a regular file. A link
// is never followed, a terminal never adopted and a FIFO never waited on.
std::optional<UniqueFd> open_regular(int dir_fd, const char* name, int flags) {
  UniqueFd file(::openat(dir_fd, name, flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return file;
}

// The lock directory, opened without following a link; made, or taken over
// when it is ours already, with exactly kLockDirMode.
platform::Result<UniqueFd> open_lock_dir(const fs::path& dir) {
  if (auto made = platform::fs::create_directories(dir.parent_path(), 0777); !made) {
    return std::unexpected(made.error());
  }
  if (::mkdir(dir.c_str(), kLockDirMode) != 0 && errno != EEXIST) return std::unexpected(platform::Error::os(errno));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(platform::Error::os(errno).with_context("open lock directory " + dir.string()));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(platform::Error::os(errno).with_context("stat lock directory " + dir.string()));
  }
  if (status.st_uid != ::geteuid()) {
    return std::unexpected(
        platform::Error(fmt::format("lock directory {} is owned by uid {}, not by this process's uid {}", dir.string(),
                                    status.st_uid, ::geteuid())));
  }
  // The umask may have narrowed a fresh one; an older one may be wider.
  if (const mode_t mode = status.st_mode & 07777; mode != kLockDirMode) {
    if (::fchmod(fd.get(), kLockDirMode) != 0) {
      return std::unexpected(platform::Error::os(errno).with_context("chmod lock directory " + dir.string()));
    }
    log::warn(kLogTarget, "uid_alloc: lock directory {} had mode {:04o}; set it to {:04o}", dir.string(), mode,
              kLockDirMode);
  }
  return fd;
}

// Whether `fd` still is the file `name` below `dir_fd`: a sweep or a release
// may have unlinked it between our open and our lock, and a lock on an
// unlinked file claims nothing.
bool still_named(int fd, int dir_fd, const std::string& name) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens and locks the lock file `name`; nothing when another live shim holds
// it or something other than a regular file stands there.
std::optional<UniqueFd> try_claim(int dir_fd, const std::string& name) {
  // A file unlinked under us is retried a few times: the next open creates a fresh one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto file = open_regular(dir_fd, name.c_str(), O_WRONLY | O_CREAT);
    if (!file) return std::nullopt;
    if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    if (still_named(file->get(), dir_fd, name)) return file;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> random_u32() {
  std::array<std::uint8_t, sizeof(std::uint32_t)> bytes{};
  if (!crypto::bindings::rand::fill(bytes)) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof(value));  // host byte order
  return value;
}

UidLease::~UidLease() {
  if (!file_) return;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    log::warn(kLogTarget, "uid_alloc: failed to unlink {} on drop: {}", path_.string(), platform::os_error_text(errno));
  }
  ::flock(file_.get(), LOCK_UN);
}

platform::Result<UidLease> allocate(std::string_view short_id, const shared_types::HostPaths& paths,
                                    const std::function<std::optional<std::uint32_t>()>& random) {
  std::unordered_set<std::uint32_t> taken;
  add_listed_ids(paths("/etc/passwd"), "/etc/passwd", taken);
  add_listed_ids(paths("/etc/group"), "/etc/group", taken);

  const fs::path dir = paths(kLockDir);
  auto dir_fd = open_lock_dir(dir);
  if (!dir_fd) return std::unexpected(std::move(dir_fd.error()));

  const std::uint32_t offset = random().value_or(0) % kRangeSize;
  for (std::uint32_t k = 0; k < kRangeSize; ++k) {
    const std::uint32_t uid = (offset + k) % kRangeSize + kFirstUid;
    if (taken.contains(uid)) continue;
    const std::string name = std::to_string(uid);
    const fs::path path = dir / name;
    auto file = try_claim(dir_fd->get(), name);
    if (!file) continue;
    if (::ftruncate(file->get(), 0) != 0) {
      log::warn(kLogTarget, "uid_alloc: failed to truncate {}: {}", path.string(), platform::os_error_text(errno));
    }
    if (auto written = platform::fs::write_all(file->get(), short_id); !written) {
      log::warn(kLogTarget, "uid_alloc: failed to write sandbox_id to {}: {}", path.string(),
                written.error().to_string());
    }
    return UidLease(path, std::move(*file), uid);
  }
  return std::unexpected(platform::Error(fmt::format("all UIDs in range {}-{} are exhausted", kFirstUid, kLastUid)));
}

void sweep_stale_locks(const shared_types::HostPaths& paths) {
  const fs::path dir = paths(kLockDir);
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      log::warn(kLogTarget, "uid_alloc sweep: read {}: {}", dir.string(), platform::os_error_text(ec.value()));
    }
    return;
  }
  std::size_t removed = 0;
  // Links are never followed: a lock file is a regular file in this directory.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const auto& entry = *entries;
    const std::string name = entry.path().filename().string();
    const bool numeric = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    if (!numeric || !parse_u32(name)) continue;
    std::error_code unreadable;
    const auto status = entry.symlink_status(unreadable);
    if (unreadable && unreadable != std::errc::no_such_file_or_directory) {
      log::warn(kLogTarget, "uid_alloc sweep: read {}: {}", entry.path().string(),
                platform::os_error_text(unreadable.value()));
    }
    if (!fs::is_regular_file(status)) continue;
    auto file = open_regular(AT_FDCWD, entry.path().c_str(), O_WRONLY);
    if (!file) continue;
    if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) continue;  // its holder is alive
    if (::unlink(entry.path().c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      log::warn(kLogTarget, "uid_alloc sweep: unlink {}: {}", entry.path().string(), platform::os_error_text(errno));
    }
    ::flock(file->get(), LOCK_UN);
  }
  // A failed read ends the listing; what was read so far is swept all the same.
  if (ec) log::warn(kLogTarget, "uid_alloc sweep: read {}: {}", dir.string(), platform::os_error_text(ec.value()));
  if (removed > 0) {
    log::info(kLogTarget, "uid_alloc sweep: removed {} stale lock {} under {}", removed, removed == 1 ? "file" : "files",
              dir.string());
  }
}

}  // namespace kelvo::shim::uid_alloc
