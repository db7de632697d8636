#include "shim/host/scope_properties.hpp"

#include <sys/statfs.h>

#include <fmt/format.h>

namespace kelvo::shim::host {

namespace {

constexpr auto kCgroup2Magic = 0x63677270;
constexpr std::string_view kDescriptionLabel = "Kelvo sandbox VM monitor";

}  // namespace

bool is_cgroup2(const std::filesystem::path& path) {
  struct statfs info {};
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == kCgroup2Magic;
}

std::vector<ScopeProperty> scope_properties(std::string_view slice, std::string_view unit, std::uint32_t pid,
                                            bool cgroup2) {
  return {
      {"CPUAccounting", true},
      {"MemoryAccounting", true},
      {"TasksAccounting", true},
      {cgroup2 ? "IOAccounting" : "BlockIOAccounting", true},
      {"DefaultDependencies", false},
      {"Description", fmt::format("{} {}:{}", kDescriptionLabel, slice, unit)},
      {"Slice", std::string(slice)},
      {"Delegate", true},
      {"PIDs", std::vector<std::uint32_t>{pid}},
      {"TimeoutStopUSec", kTimeoutStopUsec},
  };
}

}  // namespace kelvo::shim::host
