#include "shim/host/cgroup_value.hpp"

#include <ranges>
#include <string>

#include "platform/fs/files.hpp"
#include "shared-types/decimal.hpp"
#include "shared-types/unicode.hpp"
#include "shim/host/cgroup_files.hpp"

namespace kelvo::shim::host {

platform::Result<std::uint64_t> read_value_file(const std::filesystem::path& file, std::string_view key) {
  auto content = platform::fs::read_file(file, kCgroupFileMaxBytes);
  if (!content) return std::unexpected(std::move(content.error()));
  const std::string prefix = std::string(key) + " ";
  for (auto piece : *content | std::views::split('\n')) {
    const std::string_view line(piece.begin(), piece.end());
    if (!line.starts_with(prefix)) continue;
    return shared_types::parse_u64(shared_types::trim_white_space(line.substr(prefix.size()))).value_or(0);
  }
  return 0;
}

}  // namespace kelvo::shim::host
