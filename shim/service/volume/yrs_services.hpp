#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "protocol/agent_ttrpc.hpp"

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

// The shim sends signed answers and receives the guest's signing requests.
using YrsCertStream = protocol::BidiStream<protocol::sr::YrsCertSignResponse, protocol::sr::YrsCertSignRequest>;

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

  // Answers the guest's requests on `stream`, for ids in `fs_ids` only, until the guest goes away.
  virtual platform::Awaitable<void> serve_sign_requests(YrsCertStream stream, protocol::AgentClient agent,
                                                        std::shared_ptr<const YrsCertFsIds> fs_ids) = 0;
};

class CertSigningProxy {
 public:
  virtual ~CertSigningProxy() = default;

  // A loop with its own instance-metadata client; an error when that cannot be built.
  virtual platform::Result<std::shared_ptr<CertSigningLoop>> signing_loop() = 0;
};

// This build's: every call fails, naming what is missing.
std::shared_ptr<CertSigningProxy> unavailable_cert_signing_proxy();

}  // namespace kelvo::shim::service::volume
