#pragma once

#include <string_view>

namespace kelvo::config {

// The enclave slot budget as the VM launch prepares it, in this directory and in the launch alike.
inline constexpr std::string_view kVmKelvoLogTarget = "kelvo_sandbox_shim::vm::kelvo";

}  // namespace kelvo::config
