#pragma once

#include <filesystem>

#include "cri/runtime/v1/api.pb.h"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

namespace kelvo::containerd {

// runtime.v1.RuntimeService/ListPodSandbox over a fresh gRPC connection to
// the Unix socket `socket`, with no deadline and no metadata of its own. A
// connection that cannot be made fails as "transport error"; a failed call
// as "rpc status: code: ... message: ...".
platform::Awaitable<platform::Result<runtime::v1::ListPodSandboxResponse>> list_pod_sandboxes(
    std::filesystem::path socket, runtime::v1::ListPodSandboxRequest request);

}  // namespace kelvo::containerd
