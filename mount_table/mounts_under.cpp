/*
 * Selects mount points by comparing path components, then orders them by how many components they
 * have. Nothing is looked up on disk, so symbolic links are not followed and ".." counts as an
 * ordinary name.
 */
#include "mount_table/mounts_under.hpp"

#include <algorithm>
#include <string_view>

namespace kelvo::mount_table {
namespace {

// The components of `path`: "/" for an absolute path, then every name other
// than "" and ".".
std::vector<std::string_view> components(const std::filesystem::path& path) {
  std::string_view text = path.native();
  std::vector<std::string_view> parts;
  // The root counts as a component of its own, so the relative "run/x" does not match "/run/x".
  if (text.starts_with('/')) parts.push_back("/");
  while (!text.empty()) {
    const std::string_view name = text.substr(0, text.find('/'));
    text.remove_prefix(std::min(text.size(), name.size() + 1));
    if (!name.empty() && name != ".") parts.push_back(name);
  }
  return parts;
}

}  // namespace

std::vector<std::filesystem::path> mounts_under(std::span<const std::filesystem::path> mount_points,
                                                const std::filesystem::path& dir) {
  const std::vector<std::string_view> prefix = components(dir);
  struct Kept {
    std::size_t depth;
    const std::filesystem::path* path;
  };
  // The pointers refer to the caller's span, which outlives this list.
  std::vector<Kept> kept;
  for (const std::filesystem::path& point : mount_points) {
    const std::vector<std::string_view> parts = components(point);
    // The size check must come first: std::equal reads as many parts as the prefix has.
    if (parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin())) {
      kept.push_back({parts.size(), &point});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.depth > b.depth; });

  std::vector<std::filesystem::path> deepest_first;
  deepest_first.reserve(kept.size());
  for (const Kept& k : kept) deepest_first.push_back(*k.path);
  return deepest_first;
}

}  // namespace kelvo::mount_table
