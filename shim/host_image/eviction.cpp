/*
 * Makes one pass over the cache directory and judges each entry on its own, so a file that cannot
 * be removed costs a log line and the pass goes on.
 */
#include "shim/host_image/eviction.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/error/error.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/unicode.hpp"
#include "shim/host_image/log_target.hpp"

namespace kelvo::shim::host_image {

void evict_stale_files(const std::filesystem::path& cache_dir, const std::set<std::string>& keep,
                       std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(cache_dir, ec);
  if (ec) {
    platform::log::warn(kErofsCacheLogTarget, "evict_stale_files: cannot read {}: {}", cache_dir.string(),
                        platform::Error::os(ec.value()).to_string());
    return;
  }
  for (const auto& entry : entries) {
    const auto& path = entry.path();
    struct stat st {};
    // Following links, as the file's own age counts.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = path.filename().string();
    // Lock files stay at any age: flock holds the inode, so after an unlink another process could
    // create and lock a new file of the same name beside the first holder. A name that is not
    // valid UTF-8 gets neither exemption.
    if (shared_types::is_valid_utf8(name) && (keep.contains(name) || name.ends_with(".lock"))) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future counts as age zero. A file aged exactly 3600 s stays, one
    // of 3601 s goes.
    const auto age = modified > now ? std::chrono::system_clock::duration::zero() : now - modified;
    if (age <= kCacheFileMaxAge) continue;
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    // For a symbolic link this removes the link, not its target.
    if (::unlink(path.c_str()) == 0) {
      platform::log::info(kErofsCacheLogTarget, "evict_stale_files: removed {} (age: {}s)", path.string(),
                          whole_seconds);
    } else {
      platform::log::warn(kErofsCacheLogTarget, "evict_stale_files: failed to remove {}: {}", path.string(),
                          platform::Error::os(errno).to_string());
    }
  }
}

}  // namespace kelvo::shim::host_image
