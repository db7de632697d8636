#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "cri/runtime/v1/api.grpc.pb.h"
#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::fakes::cri_server {

namespace cri = runtime::v1;

// How ListPodSandbox answers: with `response`, or with `failure` when that is not OK.
struct Script {
  cri::ListPodSandboxResponse response;
  grpc::Status failure;
};

// One JSON object per request, in protobuf's JSON mapping with every scalar
// printed. A sub-message appears exactly when the caller set it, so a filter
// state holding the zero value SANDBOX_READY still shows:
// {"filter":{"id":"","state":{"state":"SANDBOX_READY"},"labelSelector":{}}}
std::string record_line(const cri::ListPodSandboxRequest& request);

// containerd's CRI runtime service, reduced to ListPodSandbox. Every request
// is kept, and appended to the record file when there is one; every other
// method answers UNIMPLEMENTED.
class RuntimeService final : public cri::RuntimeService::Service {
 public:
  explicit RuntimeService(Script script, platform::fs::UniqueFd record = {})
      : script_(std::move(script)), record_(std::move(record)) {}

  std::vector<cri::ListPodSandboxRequest> requests() const;

  // cri::RuntimeService::Service
  grpc::Status ListPodSandbox(grpc::ServerContext* context, const cri::ListPodSandboxRequest* request,
                              cri::ListPodSandboxResponse* response) override;

 private:
  const Script script_;
  mutable std::mutex mutex_;
  std::vector<cri::ListPodSandboxRequest> requests_;
  platform::fs::UniqueFd record_;
};

// A gRPC server for `service` on the Unix socket `path`, serving until it is
// shut down or destroyed. `service` must outlive it.
platform::Result<std::unique_ptr<grpc::Server>> serve(const std::filesystem::path& path, grpc::Service& service);

}  // namespace kelvo::fakes::cri_server
