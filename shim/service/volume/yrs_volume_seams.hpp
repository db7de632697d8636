#pragma once

#include <atomic>
#include <memory>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/guarded.hpp"
#include "platform/error/error.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "shim/service/volume/yrs_services.hpp"

namespace kelvo::shim::service::volume {

// What the sandbox's network file-system volumes reach beyond the guest: the
// mount-target listing, and the certificate-signing proxy with the file
// systems it may sign for.
class YrsVolumeSeams {
 public:
  // The program sets the node's listing (node_mount_target_fallback), tests their own.
  std::shared_ptr<MountTargetFallback> mount_target_fallback;
  // The node's proxy; tests swap in their own.
  std::shared_ptr<CertSigningProxy> cert_signing_proxy = node_cert_signing_proxy();
  const std::shared_ptr<YrsCertFsIds> cert_fs_ids = std::make_shared<YrsCertFsIds>();

  // Starts the signing proxy on `agent`'s certificate stream, once per
  // sandbox; it runs until `guest_dead` is cancelled. A proxy whose stream
  // failed is started again, on a new stream, over the same file systems.
  platform::Awaitable<platform::Result<void>> start_cert_proxy(protocol::AgentClient agent,
                                                               const platform::async::CancellationToken& guest_dead,
                                                               platform::async::BlockingPool& pool,
                                                               platform::async::Clock& clock);

 private:
  // Whether the proxy last started still serves; none before the first start.
  platform::async::Guarded<std::shared_ptr<std::atomic<bool>>> cert_proxy_serving_;
};

}  // namespace kelvo::shim::service::volume
