#include "shim/host/cgroup_value.hpp"

#include <charconv>
#include <ranges>
#include <string>

#include "platform/fs/files.hpp"

namespace kelvo::shim::cgroup {

namespace {

constexpr std::string_view kBlanks = " \t\r\v\f";

std::uint64_t parse_count(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(kBlanks), text.size()));
  text.remove_suffix(text.size() - std::min(text.find_last_not_of(kBlanks) + 1, text.size()));
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

}  // namespace

platform::Result<std::uint64_t> read_value_file(const std::filesystem::path& file, std::string_view key) {
  auto content = platform::fs::read_file(file);
  if (!content) return std::unexpected(std::move(content.error()));
  const std::string prefix = std::string(key) + " ";
  for (auto piece : *content | std::views::split('\n')) {
    const std::string_view line(piece.begin(), piece.end());
    if (line.starts_with(prefix)) return parse_count(line.substr(prefix.size()));
  }
  return 0;
}

}  // namespace kelvo::shim::cgroup
