#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "shim/yrs_certs/sign_requests.hpp"

// What network file-system volumes need beyond the guest: the file-system
// service's mount-target listing with the node's credentials, and the proxy
// that signs the guest's client certificates.
namespace kelvo::shim::service::volume {

// The file-system ids the guest may get client certificates signed for;
// ids are added, never removed.
class YrsCertFsIds {
 public:
  void add(std::string id) {
    std::lock_guard lock(mutex_);
    ids_.insert(std::move(id));
  }
  bool contains(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

using yrs_certs::YrsCertStream;

// The way to a mount target when the zone's name does not resolve: signing
// credentials, the service's DescribeMountTargets and the choice among the
// targets it lists.
class MountTargetFallback {
 public:
  virtual ~MountTargetFallback() = default;

  // The IP, as text, of a mount target of `file_system_id` in `region`,
  // preferring `zone_id`'s.
  virtual platform::Awaitable<platform::Result<std::string>> find_mount_target(std::string file_system_id,
                                                                               std::string region,
                                                                               std::optional<std::string> zone_id) = 0;
};

// One sandbox's certificate-signing loop, with the metadata client it signs with.
class CertSigningLoop {
 public:
  virtual ~CertSigningLoop() = default;

  // Answers the guest's requests on `stream`, for ids in `fs_ids` only,
  // until `guest_dead` fires or the stream fails.
  virtual platform::Awaitable<yrs_certs::ProxyEnd> serve_sign_requests(
      YrsCertStream stream, protocol::AgentClient agent, std::shared_ptr<const YrsCertFsIds> fs_ids,
      platform::async::CancellationToken guest_dead) = 0;
};

class CertSigningProxy {
 public:
  virtual ~CertSigningProxy() = default;

  // A loop with its own instance-metadata client, its blocking work on
  // `pool` and its time from `clock`; an error when it cannot be built.
  virtual platform::Result<std::shared_ptr<CertSigningLoop>> signing_loop(platform::async::BlockingPool& pool,
                                                                          platform::async::Clock& clock) = 0;
};

// Where the node's signing credentials are found; tests point them elsewhere.
struct CertSigningSettings {
  CertSigningSettings() {}

  std::string pods_dir = std::string(yrs_certs::kKubeletPodsDir);
  std::string pod_identity_agent_url = std::string(guest::pod_identity_client::kAgentCredentialsUrl);
  // The instance metadata service's, instead of the configured one.
  std::optional<std::string> instance_metadata_endpoint;
};

// Signs with the node's credentials: the CSI node DaemonSet's pod identity,
// else the instance role's.
std::shared_ptr<CertSigningProxy> node_cert_signing_proxy(CertSigningSettings settings = CertSigningSettings());

}  // namespace kelvo::shim::service::volume
