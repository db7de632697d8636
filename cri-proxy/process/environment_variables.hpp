#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::cri_proxy::process {

// Reads one environment variable (nothing when unset); tests give their own.
using EnvironmentVariables = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvironmentVariables process_environment();

}  // namespace kelvo::cri_proxy::process
