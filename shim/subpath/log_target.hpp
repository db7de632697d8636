#pragma once

#include <string_view>

namespace kelvo::shim::subpath {

// Parent volume look-ups.
inline constexpr std::string_view kSubpathLogTarget = "kelvo_sandbox_shim::subpath";
// Mount replication: steps of the Task service, logged under its target.
inline constexpr std::string_view kReplicateLogTarget = "kelvo_sandbox_shim::service";

}  // namespace kelvo::shim::subpath
