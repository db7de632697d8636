// Trimming of the node-wide EROFS cache by age.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

namespace kelvo::shim::host_image {

// A cache file unused for longer than this goes.
inline constexpr std::chrono::seconds kCacheFileMaxAge{3600};

// Removes the regular files of `cache_dir` whose modification time lies more
// than kCacheFileMaxAge before `now`, except names in `keep` and names ending
// in ".lock". Blocking; everything it meets is logged.
void evict_stale_files(const std::filesystem::path& cache_dir, const std::set<std::string>& keep,
                       std::chrono::system_clock::time_point now);

}  // namespace kelvo::shim::host_image
