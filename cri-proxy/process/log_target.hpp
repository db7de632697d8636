#pragma once

#include <string_view>

namespace kelvo::cri_proxy::process {

// The target of the proxy process's own records.
inline constexpr std::string_view kLogTarget = "kelvo_sandbox_cri_proxy";

}  // namespace kelvo::cri_proxy::process
