#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "sdk/qiz-credential-types/credentials.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "shim/service/volume/yrs_services.hpp"

namespace kelvo::shim::service::volume {

// The credentials a lookup signs its request with, fetched anew each time.
using LookupCredentialsSource =
    std::function<platform::Awaitable<platform::Result<qiz::credential_types::Credentials>>()>;

// Signing keys as the lookup's credentials, which never expire on their own.
qiz::credential_types::Credentials lookup_credentials(std::string_view access_key_id,
                                                      std::string_view secret_access_key,
                                                      std::optional<std::string_view> session_token);

// The mount target as the file-system service lists it: credentials, a
// client of the node's region built for this lookup alone, one
// DescribeMountTargets (its first page only) and the choice among the
// targets. The caller bounds the time it takes.
class DescribeMountTargetsFallback final : public MountTargetFallback {
 public:
  // `client_plugins` go after the client's own (tests route its requests).
  // The client loads the host's root certificates on `pool`.
  DescribeMountTargetsFallback(platform::async::BlockingPool& pool, LookupCredentialsSource credentials,
                               std::vector<qiz::forgix::runtime_api::SharedRuntimePlugin> client_plugins = {})
      : pool_(pool), credentials_(std::move(credentials)), client_plugins_(std::move(client_plugins)) {}

  platform::Awaitable<platform::Result<std::string>> find_mount_target(std::string file_system_id, std::string region,
                                                                       std::optional<std::string> zone_id) override;

 private:
  platform::async::BlockingPool& pool_;
  LookupCredentialsSource credentials_;
  std::vector<qiz::forgix::runtime_api::SharedRuntimePlugin> client_plugins_;
};

// The node's lookup: signed with the CSI node's pod-identity credentials,
// else the instance role's, fetched on `pool` for each lookup.
std::shared_ptr<MountTargetFallback> node_mount_target_fallback(platform::async::BlockingPool& pool,
                                                                platform::async::Clock& clock);

}  // namespace kelvo::shim::service::volume
