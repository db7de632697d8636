// The node-wide cache of EROFS host images, one file per chain id, shared by
// every shim of the node through the file system: a flock per chain id keeps
// builds of one image apart, and files are trimmed by age.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "containerd/connection.hpp"
#include "containerd/image_digest.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/flock.hpp"
#include "shared-types/host_paths.hpp"
#include "shim/host_image/image_drives.hpp"
#include "shim/host_image/mkfs_erofs.hpp"

namespace kelvo::shim::host_image {

inline constexpr std::string_view kErofsCacheDir = "/var/lib/kelvo-sandbox/erofs-cache";

class ErofsCache {
 public:
  ErofsCache(const shared_types::HostPaths& paths, MkfsSettings mkfs, platform::async::BlockingPool& blocking,
             platform::async::Clock& clock = platform::async::real_clock())
      : dir_(paths(kErofsCacheDir)), mkfs_(std::move(mkfs)), blocking_(&blocking), clock_(&clock) {}

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path cache_file(const containerd::ChainId& chain_id) const;

  // Fills `destination` with the image of `chain_id`: copied from the cache,
  // or built from containerd's snapshot under the chain id's build lock and
  // then published. Errors: "erofs build lock: ...", "erofs build: ...". The
  // images in `image_drives` are spared by the eviction run that a
  // publication starts.
  platform::Awaitable<platform::Result<void>> load_image_erofs(std::filesystem::path destination,
                                                               containerd::ChainId chain_id,
                                                               const containerd::Connection& connection, std::string ns,
                                                               SharedImageDrives image_drives);

 private:
  // load_image_erofs_from_cache on the blocking pool: without a reflink the
  // copy moves the whole image, which takes seconds. The job may outlive
  // this cache, which goes with the shim while jobs still wait in the pool.
  platform::Awaitable<bool> fill_from_cache(const std::filesystem::path& destination,
                                            const containerd::ChainId& chain_id) const;

  // Copies a freshly built image into the cache, durably, under its final
  // name; failures are logged. Then starts an eviction run. `build_lock` is
  // the chain id's, held until the copy has ended even when the caller stops
  // waiting.
  platform::Awaitable<void> publish(const std::filesystem::path& built, const containerd::ChainId& chain_id,
                                    SharedImageDrives image_drives,
                                    std::shared_ptr<const platform::fs::FileLock> build_lock);

  std::filesystem::path dir_;
  MkfsSettings mkfs_;
  platform::async::BlockingPool* blocking_;
  platform::async::Clock* clock_;
};

}  // namespace kelvo::shim::host_image
