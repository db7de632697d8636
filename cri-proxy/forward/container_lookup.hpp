#pragma once

#include <string>

#include "containerd/connection.hpp"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

namespace kelvo::cri_proxy::forward {

// What a container start needs to know of a container: the CRI annotations
// of its runtime spec, each empty when the spec does not carry it.
struct ContainerInfo {
  std::string image_name;   // "io.kubernetes.cri.image-name", as annotated
  std::string sandbox_id;   // "io.kubernetes.cri.sandbox-id"
  std::string sandbox_uid;  // "io.kubernetes.cri.sandbox-uid"

  friend bool operator==(const ContainerInfo&, const ContainerInfo&) = default;
};

// The facts of the container `container_id` from containerd's record in
// "k8s.io": "ContainerService.Get(<id>): <status>" when containerd has none;
// "no container in response for <id>" when its answer carries none;
// "parse spec for <id>: ..." when the spec is not strict JSON or holds an
// annotation that is not text. Other members of the spec are not read.
platform::Awaitable<platform::Result<ContainerInfo>> lookup_container(const containerd::Connection& containerd,
                                                                      std::string container_id);

}  // namespace kelvo::cri_proxy::forward
