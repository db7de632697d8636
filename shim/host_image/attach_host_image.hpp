// A host image brought into the guest: the sandbox's own EROFS copy of the
// image lent a pool drive, mounted by the agent, recorded in image_drives.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "containerd/connection.hpp"
#include "containerd/image_digest.hpp"
#include "containerd/inflight.hpp"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "shim/host_image/erofs_cache.hpp"
#include "shim/host_image/load_context.hpp"
#include "shim/vm/drives/drive_pool.hpp"

namespace kelvo::shim::host_image {

inline constexpr std::chrono::seconds kMountHostImageTimeout{300};

struct HostImage {
  HostImage(containerd::ChainId chain, std::filesystem::path file, std::string manifest, std::string config,
            std::string field_1_text)
      : chain_id(std::move(chain)),
        destination(std::move(file)),
        manifest_digest(std::move(manifest)),
        config_digest(std::move(config)),
        field_1(std::move(field_1_text)) {}

  containerd::ChainId chain_id;
  std::filesystem::path destination;  // the sandbox's own "<chain id>.erofs"
  std::string manifest_digest;
  std::string config_digest;
  std::string field_1;  // handed to the agent unchanged
};

// The drive recorded in the service's image_drives for the chain id `chain` (its text).
platform::Awaitable<std::optional<vm::drives::PoolDrive>> recorded_image_drive(const LoadContext& load,
                                                                      const std::string& chain);

// One per sandbox: calls for one chain id run one at a time, and an image
// already recorded in the service's image_drives is returned as recorded.
class HostImageAttacher {
 public:
  explicit HostImageAttacher(ErofsCache& cache) : cache_(&cache) {}

  // The drive that carries the image in the guest. Errors: those of
  // load_image_erofs, "checkout drive: ...", "sandbox not running"/"sandbox
  // stopped", "read manifest: ...", "read config: ...", "mount_host_image: ...";
  // a drive lent by this call is checked back in on each of them.
  platform::Awaitable<platform::Result<vm::drives::PoolDrive>> attach_host_image(const LoadContext& load,
                                                                         std::shared_ptr<vm::drives::DrivePool> pool,
                                                                         const containerd::Connection& connection,
                                                                         std::string ns, HostImage image);

 private:
  platform::Awaitable<platform::Result<vm::drives::PoolDrive>> attach_once(const LoadContext& load,
                                                                   std::shared_ptr<vm::drives::DrivePool> pool,
                                                                   const containerd::Connection& connection,
                                                                   std::string ns, HostImage image);

  ErofsCache* cache_;
  containerd::Inflight<std::string, vm::drives::PoolDrive> inflight_;
};

}  // namespace kelvo::shim::host_image
