/*
 * Holds the log target by which the tests pick out this component's lines.
 */
#pragma once

#include <string_view>

namespace kelvo::registry::credential_provider {

inline constexpr std::string_view kLogTarget = "kelvo_sandbox_registry::credential_provider";

}  // namespace kelvo::registry::credential_provider
