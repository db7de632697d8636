#pragma once

#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::shim::sandbox {

// One entry in the shape of the OCI runtime spec's `rlimits`; unlimited is all ones.
struct HostRlimit {
  std::uint8_t type;  // the Linux resource number
  std::uint64_t hard;
  std::uint64_t soft;

  friend bool operator==(const HostRlimit&, const HostRlimit&) = default;
};

// The host's limits the guest's containers inherit: fifteen read from the
// host, then RLIMIT_NOFILE fixed at soft 65536, hard 1048576.
using HostRlimits = std::array<HostRlimit, 16>;

// The OCI runtime spec's name of resource `type` ("RLIMIT_NOFILE"); empty for one not captured.
std::string_view rlimit_name(std::uint8_t type);

using GetRlimit = int (*)(int resource, struct rlimit* limit);

// getrlimit(2).
int host_getrlimit(int resource, struct rlimit* limit);

// Fails with "getrlimit(RLIMIT_CPU): EPERM: Operation not permitted" for the first resource that fails.
platform::Result<HostRlimits> capture_host_rlimits(GetRlimit get = host_getrlimit);

}  // namespace kelvo::shim::sandbox
