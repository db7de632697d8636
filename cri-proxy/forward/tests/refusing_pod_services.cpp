#include "cri-proxy/forward/tests/refusing_pod_services.hpp"

#include <fmt/format.h>

namespace kelvo::cri_proxy::forward::testing {

namespace cri = runtime::v1;
using platform::Awaitable;

namespace {

std::string refused(std::string_view step) { return fmt::format("{} is refused in this test", step); }

class RefusingPodServices final : public PodAdmission, public ImagePreIngest, public EncryptedPullCheck {
 public:
  // PodAdmission
  Awaitable<CriResult<cri::RunPodSandboxResponse>> run_pod_sandbox(cri::RunPodSandboxRequest,
                                                                   PodAdmission::Forward) override {
    co_return std::unexpected(::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, refused("pod admission")));
  }

  // ImagePreIngest
  Awaitable<void> pre_ingest(std::string) override { co_return; }

  // EncryptedPullCheck
  Awaitable<platform::Result<std::string>> pull_with_encryption_check(const cri::PullImageRequest&, std::string,
                                                                      const cri::AuthConfig&,
                                                                      EncryptedPullCheck::Forward) override {
    co_return std::unexpected(platform::Error(refused("encrypted image pull")));
  }
};

}  // namespace

PodServices refusing_pod_services() {
  auto services = std::make_shared<RefusingPodServices>();
  return PodServices(services, services, services);
}

}  // namespace kelvo::cri_proxy::forward::testing
