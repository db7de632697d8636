/*
 * Builds the table of resource limits for the guest's containers and names its entries. One
 * resource list drives both the capture and the lookup, while the descriptor limit is a constant
 * that bypasses the host.
 */
#include "shim/sandbox/host_rlimits.hpp"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "platform/error/os_error.hpp"

namespace kelvo::shim::sandbox {

namespace {

struct Resource {
  int number;
  std::string_view name;
};

// Its order is the order of the captured entries. It must stay one shorter than HostRlimits, 15
// against 16, because the last slot belongs to kNofile.
constexpr std::array<Resource, 15> kFromHost{{
    {RLIMIT_CPU, "RLIMIT_CPU"},
    {RLIMIT_FSIZE, "RLIMIT_FSIZE"},
    {RLIMIT_DATA, "RLIMIT_DATA"},
    {RLIMIT_STACK, "RLIMIT_STACK"},
    {RLIMIT_CORE, "RLIMIT_CORE"},
    {RLIMIT_RSS, "RLIMIT_RSS"},
    {RLIMIT_NPROC, "RLIMIT_NPROC"},
    {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK"},
    {RLIMIT_AS, "RLIMIT_AS"},
    {RLIMIT_LOCKS, "RLIMIT_LOCKS"},
    {RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING"},
    {RLIMIT_MSGQUEUE, "RLIMIT_MSGQUEUE"},
    {RLIMIT_NICE, "RLIMIT_NICE"},
    {RLIMIT_RTPRIO, "RLIMIT_RTPRIO"},
    {RLIMIT_RTTIME, "RLIMIT_RTTIME"},
}};

// Guests get a generous descriptor limit whatever the shim itself was given.
constexpr HostRlimit kNofile{RLIMIT_NOFILE, 1048576, 65536};

}  // namespace

std::string_view rlimit_name(std::uint8_t type) {
  if (type == kNofile.type) return "RLIMIT_NOFILE";
  for (const auto& resource : kFromHost) {
    if (resource.number == type) return resource.name;
  }
  return {};
}

int host_getrlimit(int resource, struct rlimit* limit) {
  // glibc declares the resource parameter as an enum for C++, so this wrapper supplies the plain
  // int signature that GetRlimit needs.
  return ::getrlimit(static_cast<__rlimit_resource>(resource), limit);
}

platform::Result<HostRlimits> capture_host_rlimits(GetRlimit get) {
  HostRlimits limits{};
  for (std::size_t i = 0; i < kFromHost.size(); ++i) {
    struct rlimit limit {};
    // Cleared so that a replacement get which fails without setting errno does not report an older
    // error.
    errno = 0;
    if (get(kFromHost[i].number, &limit) != 0) {
      return std::unexpected(
          platform::Error(fmt::format("getrlimit({}): {}", kFromHost[i].name, platform::errno_name_text(errno))));
    }
    // The hard limit comes first in HostRlimit, so rlim_max goes before rlim_cur.
    limits[i] = HostRlimit{static_cast<std::uint8_t>(kFromHost[i].number), limit.rlim_max, limit.rlim_cur};
  }
  limits.back() = kNofile;
  return limits;
}

}  // namespace kelvo::shim::sandbox
