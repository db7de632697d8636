#include "cri-proxy/process/environment_variables.hpp"

#include <cstdlib>

namespace kelvo::cri_proxy::process {

EnvironmentVariables process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return value;
  };
}

}  // namespace kelvo::cri_proxy::process
