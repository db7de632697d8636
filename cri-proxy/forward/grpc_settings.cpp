#include "cri-proxy/forward/grpc_settings.hpp"

#include <cstdlib>
#include <string>

namespace kelvo::cri_proxy::forward {

void use_grpc_settings() {
  for (const auto& [name, value] : kGrpcSettings) ::setenv(std::string(name).c_str(), std::string(value).c_str(), 0);
}

}  // namespace kelvo::cri_proxy::forward
