#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/support/status.h>

#include "cri/runtime/v1/api.pb.h"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

// What the CRI handlers hand to pod admission, image pre-ingest and the
// encrypted-pull check: the steps that sandbox pods and their containers take
// on their way to containerd.
namespace kelvo::cri_proxy {

// A CRI reply, or the status kubelet gets instead.
template <class Response>
using CriResult = std::expected<Response, ::grpc::Status>;

// RunPodSandbox for the pods of this runtime's handlers.
class PodAdmission {
 public:
  // Sends the (admitted) request on to containerd under the call log.
  using Forward =
      std::function<platform::Awaitable<CriResult<runtime::v1::RunPodSandboxResponse>>(runtime::v1::RunPodSandboxRequest)>;

  virtual ~PodAdmission() = default;

  // Admits the pod, runs it through `forward` and registers the new sandbox
  // in the sandbox map.
  virtual platform::Awaitable<CriResult<runtime::v1::RunPodSandboxResponse>> run_pod_sandbox(
      runtime::v1::RunPodSandboxRequest request, Forward forward) = 0;
};

// StartContainer for the containers of this runtime's sandboxes.
class ImagePreIngest {
 public:
  virtual ~ImagePreIngest() = default;

  // Puts the image of the container `container_id` into its sandbox before
  // containerd starts it. It never decides the start: containerd is asked
  // to start the container whatever happened here.
  virtual platform::Awaitable<void> pre_ingest(std::string container_id) = 0;
};

// PullImage for the pods of this runtime's sandboxes.
class EncryptedPullCheck {
 public:
  // Sends `request` on to containerd with the call's metadata and under its cancellation.
  using Forward = std::function<platform::Awaitable<CriResult<runtime::v1::PullImageResponse>>(
      const runtime::v1::PullImageRequest&)>;

  virtual ~EncryptedPullCheck() = default;

  // Pulls `reference` as the request asks, through `forward` or by a path of
  // its own when all of the image's layers are encrypted: the image_ref for
  // kubelet, or the error whose text kubelet receives.
  virtual platform::Awaitable<platform::Result<std::string>> pull_with_encryption_check(
      const runtime::v1::PullImageRequest& request, std::string reference, const runtime::v1::AuthConfig& auth,
      Forward forward) = 0;
};

// The three steps as the proxy binds them.
class PodServices {
 public:
  PodServices(std::shared_ptr<PodAdmission> admission, std::shared_ptr<ImagePreIngest> pre_ingest,
              std::shared_ptr<EncryptedPullCheck> pull_check)
      : admission(std::move(admission)), pre_ingest(std::move(pre_ingest)), pull_check(std::move(pull_check)) {}

  std::shared_ptr<PodAdmission> admission;
  std::shared_ptr<ImagePreIngest> pre_ingest;
  std::shared_ptr<EncryptedPullCheck> pull_check;
};

}  // namespace kelvo::cri_proxy
