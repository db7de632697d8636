#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The properties of the transient scope that holds a sandbox's VM monitor.
namespace kelvo::shim::host {

inline constexpr std::uint64_t kTimeoutStopUsec = 10'000'000;

// A unit property as systemd takes it; the alternative is its D-Bus type:
// b, s, t or au.
struct ScopeProperty {
  std::string name;
  std::variant<bool, std::string, std::uint64_t, std::vector<std::uint32_t>> value;
};

// Whether the file system at `path` is cgroup v2 (statfs magic 0x63677270);
// false when statfs fails.
bool is_cgroup2(const std::filesystem::path& path);

// The complete list, in order: accounting on (I/O as IOAccounting on a
// cgroup v2 host, as BlockIOAccounting otherwise), no default dependencies,
// the description, the slice, delegation, the pid and a ten-second stop
// time-out.
std::vector<ScopeProperty> scope_properties(std::string_view slice, std::string_view unit, std::uint32_t pid,
                                            bool cgroup2);

}  // namespace kelvo::shim::host
