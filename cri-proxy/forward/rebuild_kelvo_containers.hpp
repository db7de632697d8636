#pragma once

#include "cri-proxy/kelvo_containers.hpp"
#include "cri-proxy/sandbox_map.hpp"
#include "cri/runtime/v1/api.pb.h"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

namespace kelvo::cri_proxy::forward {

// containerd's CRI ListContainers, as the start-up rebuild needs it.
class ContainerLister {
 public:
  virtual ~ContainerLister() = default;

  virtual platform::Awaitable<platform::Result<runtime::v1::ListContainersResponse>> list_containers(
      runtime::v1::ListContainersRequest request) = 0;
};

// Records every container on the node, in any state, whose pod sandbox is in
// `sandboxes` (so rebuild the map first). Never fails: a failed listing is
// logged and records nothing.
platform::Awaitable<void> rebuild_kelvo_containers(ContainerLister& lister, SandboxMap sandboxes,
                                                   KelvoContainers records);

}  // namespace kelvo::cri_proxy::forward
