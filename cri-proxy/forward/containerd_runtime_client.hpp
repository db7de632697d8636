#pragma once

#include <memory>

#include <grpcpp/channel.h>

#include "cri-proxy/forward/rebuild_kelvo_containers.hpp"
#include "cri-proxy/sandbox_map.hpp"
#include "cri/runtime/v1/api.grpc.pb.h"

namespace kelvo::cri_proxy::forward {

// containerd's CRI runtime service on the proxy's channel, for the start-up
// rebuilds. A failed call is "rpc status: code: ... message: ...".
class ContainerdRuntimeClient final : public PodSandboxLister, public ContainerLister {
 public:
  explicit ContainerdRuntimeClient(std::shared_ptr<::grpc::Channel> channel);

  // PodSandboxLister
  platform::Awaitable<platform::Result<runtime::v1::ListPodSandboxResponse>> list_pod_sandboxes(
      runtime::v1::ListPodSandboxRequest request) override;

  // ContainerLister
  platform::Awaitable<platform::Result<runtime::v1::ListContainersResponse>> list_containers(
      runtime::v1::ListContainersRequest request) override;

 private:
  std::unique_ptr<runtime::v1::RuntimeService::Stub> stub_;
};

}  // namespace kelvo::cri_proxy::forward
