#include "shim/host/cgroup_files.hpp"

#include "platform/fs/files.hpp"
#include "shared-types/decimal.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::shim::host {

platform::Result<std::string> read_file_in_dir(const std::filesystem::path& dir, std::string_view name) {
  auto content = platform::fs::read_file(dir / name, kCgroupFileMaxBytes);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!shared_types::is_valid_utf8(*content)) {
    return std::unexpected(platform::Error("stream did not contain valid UTF-8"));
  }
  return content;
}

std::uint64_t parse_limit_value(std::optional<std::string_view> content) {
  if (!content) return 0;
  const auto value = shared_types::trim_white_space(*content);
  if (value == "max") return 0;
  return shared_types::parse_u64(value).value_or(0);
}

}  // namespace kelvo::shim::host
