#pragma once

#include <filesystem>
#include <span>
#include <vector>

namespace kelvo::mount_table {

// The mount points that are `dir` or lie under it, deepest first; mount
// points of equal depth keep their order (mountinfo order, so stacked mounts
// come out in the order they were mounted). Paths are compared component by
// component on their raw text: repeated slashes, "." components and a
// trailing slash do not matter, escapes such as \040 are not decoded.
std::vector<std::filesystem::path> mounts_under(std::span<const std::filesystem::path> mount_points,
                                                const std::filesystem::path& dir);

}  // namespace kelvo::mount_table
