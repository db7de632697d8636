#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "containerd/services/sandbox/v1/sandbox.grpc.pb.h"
#include "cri/runtime/v1/api.pb.h"

// A test client of containerd 1.7's sandbox Store and Controller services:
// it drives a shim's Sandbox service the way containerd's own clients do.
// Calls block the calling thread.
namespace kelvo::fakes::sandbox_controller {

namespace sandbox_services = containerd::services::sandbox::v1;

template <class T>
using GrpcResult = std::expected<T, grpc::Status>;

// The runtime containerd starts this project's shim for.
inline constexpr std::string_view kRuntime = "io.containerd.kelvo-sandbox.v2";

class SandboxControllerClient {
 public:
  // `grpc_address` is containerd's socket path; every call carries `namespace_name`.
  SandboxControllerClient(const std::string& grpc_address, std::string namespace_name);

  // Store/Create: records the sandbox with the runtime above and the pod's
  // configuration as the runtime options.
  GrpcResult<sandbox_services::StoreCreateResponse> store_create(const std::string& id,
                                                                 const runtime::v1::PodSandboxConfig& pod);
  // Controller/Create: starts the shim and calls its CreateSandbox with the
  // pod's configuration as options (containerd 1.7.13 needs options).
  GrpcResult<sandbox_services::ControllerCreateResponse> create(const std::string& id, const std::string& netns_path,
                                                                const runtime::v1::PodSandboxConfig& pod);
  GrpcResult<sandbox_services::ControllerStartResponse> start(const std::string& id);
  GrpcResult<sandbox_services::ControllerPlatformResponse> platform(const std::string& id);
  GrpcResult<sandbox_services::ControllerStatusResponse> status(const std::string& id, bool verbose = false);
  GrpcResult<sandbox_services::ControllerStopResponse> stop(const std::string& id, std::uint32_t timeout_secs = 0);
  // Gives up after `limit`, with DEADLINE_EXCEEDED.
  GrpcResult<sandbox_services::ControllerWaitResponse> wait(const std::string& id, std::chrono::milliseconds limit);
  GrpcResult<sandbox_services::ControllerShutdownResponse> shutdown(const std::string& id);

 private:
  template <class Response, class Request, class Call>
  GrpcResult<Response> call(const Request& request, Call method, std::chrono::milliseconds limit);

  std::string namespace_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<sandbox_services::Store::Stub> store_;
  std::unique_ptr<sandbox_services::Controller::Stub> controller_;
};

}  // namespace kelvo::fakes::sandbox_controller
