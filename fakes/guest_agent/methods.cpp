#include "fakes/guest_agent/methods.hpp"

#include "cgroups/v2/metrics.pb.h"
#include "containerd/runtime/task/v2/shim.pb.h"
#include "protocol/agent.pb.h"

namespace kelvo::fakes::guest_agent {

const std::vector<const google::protobuf::ServiceDescriptor*>& served_services() {
  // Reached through a generated message so that both files are linked and registered.
  static const std::vector<const google::protobuf::ServiceDescriptor*> services{
      qiz::sandboxruntime::SetupSandboxRequest::descriptor()->file()->FindServiceByName("Agent"),
      containerd::task::v2::StateRequest::descriptor()->file()->FindServiceByName("Task"),
  };
  // Stats replies carry cgroup v2 metrics in an Any, which a script names by type.
  static const auto* const metrics [[maybe_unused]] = io::containerd::cgroups::v2::Metrics::descriptor();
  return services;
}

const google::protobuf::MethodDescriptor* find_method(std::string_view name) {
  for (const auto* service : served_services()) {
    if (const auto* method = service->FindMethodByName(std::string(name))) return method;
  }
  return nullptr;
}

}  // namespace kelvo::fakes::guest_agent
