#include "containerd/cri_runtime_client.hpp"

#include <functional>

#include <grpcpp/create_channel_posix.h>

#include "cri/runtime/v1/api.grpc.pb.h"
#include "platform/fs/unix_connect.hpp"
#include "platform/grpc/status.hpp"
#include "platform/grpc/unary.hpp"

namespace kelvo::containerd {

namespace cri = runtime::v1;

platform::Awaitable<platform::Result<cri::ListPodSandboxResponse>> list_pod_sandboxes(
    std::filesystem::path socket, cri::ListPodSandboxRequest request) {
  // Connecting here rather than through a "unix:" target keeps the path
  // exactly as given: gRPC would parse it as a URI.
  auto connection = platform::fs::connect_unix(socket);
  if (!connection) co_return std::unexpected(std::move(connection.error()).with_context("transport error"));
  // The channel owns the descriptor from here on.
  const auto channel = grpc::CreateInsecureChannelFromFd("localhost", connection->release());
  const auto stub = cri::RuntimeService::NewStub(channel);

  grpc::ClientContext context;
  cri::ListPodSandboxResponse response;
  auto start = [&](std::function<void(grpc::Status)> done) {
    stub->async()->ListPodSandbox(&context, &request, &response, std::move(done));
  };
  const grpc::Status status = co_await platform::grpc::unary_call(context, std::move(start));
  if (!status.ok()) {
    co_return std::unexpected(platform::Error("rpc status: " + platform::grpc::status_text(status)));
  }
  co_return response;
}

}  // namespace kelvo::containerd
