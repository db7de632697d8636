#pragma once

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
  // This build's proxy; tests swap in their own.
  std::shared_ptr<CertSigningProxy> cert_signing_proxy = unavailable_cert_signing_proxy();
  const std::shared_ptr<YrsCertFsIds> cert_fs_ids = std::make_shared<YrsCertFsIds>();

  // Starts the signing proxy on `agent`'s certificate stream, once per
  // sandbox; it runs until `guest_dead` is cancelled.
  platform::Awaitable<platform::Result<void>> start_cert_proxy(protocol::AgentClient agent,
                                                               const platform::async::CancellationToken& guest_dead);

 private:
  platform::async::Guarded<bool> cert_proxy_started_;
};

}  // namespace kelvo::shim::service::volume
