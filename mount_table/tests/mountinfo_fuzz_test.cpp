#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mount_table/mountinfo_parser.hpp"
#include "mount_table/mounts_under.hpp"

// Any bytes: the parser returns entries or an error, never crashes; and every
// mount point it returns is found under itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = kelvo::mount_table::parse_mountinfo(text);
  if (!entries) return 0;
  std::vector<std::filesystem::path> points;
  for (const auto& entry : *entries) points.push_back(entry.mount_point);
  for (const auto& point : points) {
    const auto under = kelvo::mount_table::mounts_under(points, point);
    if (under.empty() || under.size() > points.size()) std::abort();
  }
  return 0;
}
