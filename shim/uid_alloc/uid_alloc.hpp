#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "shared-types/host_paths.hpp"

// The user and group id each sandbox's VM monitor runs under: claimed by an
// flock-held lock file named after the id, for the life of the shim.
namespace kelvo::shim::uid_alloc {

inline constexpr std::string_view kLockDir = "/var/lib/kelvo-sandbox/uid-locks";
inline constexpr std::uint32_t kFirstUid = 10000;
inline constexpr std::uint32_t kLastUid = 60000;

// A claimed id; dropping it removes the lock file and releases the lock.
class UidLease {
 public:
  UidLease(UidLease&&) noexcept = default;
  UidLease& operator=(UidLease&&) = delete;
  ~UidLease();

  std::uint32_t uid() const { return uid_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend platform::Result<UidLease> allocate(std::string_view, const shared_types::HostPaths&,
                                            const std::function<std::optional<std::uint32_t>()>&);
  UidLease(std::filesystem::path path, platform::fs::UniqueFd file, std::uint32_t uid)
      : path_(std::move(path)), file_(std::move(file)), uid_(uid) {}

  std::filesystem::path path_;
  platform::fs::UniqueFd file_;
  std::uint32_t uid_ = 0;
};

// 4 bytes of the crypto library's random generator as a number, or nothing when it fails.
std::optional<std::uint32_t> random_u32();

// Claims a free id in 10000..60000 that /etc/passwd and /etc/group do not
// list, starting at a random offset; the lock file holds `short_id`. The lock
// directory must be this process's own (a wider mode is narrowed to 0700); an
// entry that is not a regular file is never claimed.
platform::Result<UidLease> allocate(std::string_view short_id, const shared_types::HostPaths& paths = {},
                                    const std::function<std::optional<std::uint32_t>()>& random = random_u32);

// Removes the lock files whose holder has died. Never fails; logs problems.
void sweep_stale_locks(const shared_types::HostPaths& paths = {});

}  // namespace kelvo::shim::uid_alloc
