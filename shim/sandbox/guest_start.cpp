#include "shim/sandbox/guest_start.hpp"

namespace kelvo::shim::sandbox {

platform::Awaitable<SandboxResult<protocol::sandbox_api::StartSandboxResponse>> start_guest(KelvoSandboxShim&,
                                                                                          Created& created,
                                                                                          HostStart host) {
  FailedStart left;
  if (host.network) left.network = std::make_shared<HostNetwork>(std::move(*host.network));
  left.task = std::move(host.agent.task);
  created.failed_start = std::move(left);
  co_return std::unexpected(SandboxError::other("the guest set-up is not available in this build"));
}

}  // namespace kelvo::shim::sandbox
