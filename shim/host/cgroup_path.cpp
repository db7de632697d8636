#include "shim/host/cgroup_path.hpp"

#include <ranges>
#include <string_view>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "shim/host/cgroup_files.hpp"

namespace kelvo::shim::host {

namespace {

constexpr std::string_view kUnifiedPrefix = "0::";

}  // namespace

platform::Result<std::filesystem::path> resolve_own_cgroup_path(pid_t pid, const shared_types::HostPaths& paths) {
  auto content = platform::fs::read_file(paths(fmt::format("/proc/{}/cgroup", pid)), kCgroupFileMaxBytes);
  if (!content) return std::unexpected(std::move(content.error()));
  std::string_view first_line(*content);
  first_line = first_line.substr(0, first_line.find('\n'));
  std::string_view relative;
  if (first_line.starts_with(kUnifiedPrefix)) relative = first_line.substr(kUnifiedPrefix.size());
  if (relative.starts_with('/')) relative.remove_prefix(1);

  // Joined piece by piece: an empty piece would otherwise leave a trailing
  // "/", whose parent is the directory itself, or restart at "/".
  auto directory = paths("/sys/fs/cgroup");
  for (auto piece : relative | std::views::split('/')) {
    const std::string_view name(piece.begin(), piece.end());
    if (name == "..") {
      return std::unexpected(platform::Error(fmt::format("cgroup path contains traversal: {}", relative)));
    }
    if (!name.empty()) directory /= name;
  }
  return directory;
}

}  // namespace kelvo::shim::host
