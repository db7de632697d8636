/*
 * Brings a host image into the guest and remembers which pool drive carries it. attach_host_image
 * funnels calls through inflight_ by chain id, and attach_once does the work: look for a recorded
 * drive, get the EROFS file, borrow a drive for it, have the agent mount it, then record the
 * drive. The record in image_drives is written last, so a failed mount leaves no entry and a later
 * call tries again.
 */
#include "platform/error/error.hpp"
#include "shim/host_image/attach_host_image.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shim/host_image/drive_loan.hpp"
#include "shim/host_image/image_document.hpp"
#include "shim/host_image/log_target.hpp"

namespace kelvo::shim::host_image {

namespace {

namespace log = platform::log;

// Asks the guest to mount the drive as the image.
platform::Awaitable<platform::Result<void>> mount_host_image(const LoadContext& load,
                                                             const containerd::Connection& connection,
                                                             const std::string& ns, const HostImage& image,
                                                             const vm::drives::PoolDrive& drive) {
  // Asked for first, so that a sandbox that is not running fails before any document is read from
  // containerd.
  auto agent = co_await running_agent_client(load);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto manifest = co_await read_verified_image_document(connection, ns, image.manifest_digest);
  if (!manifest)
    co_return std::unexpected(platform::Error(manifest.error().error().message()).with_context("read manifest"));
  auto config = co_await read_verified_image_document(connection, ns, image.config_digest);
  if (!config) co_return std::unexpected(platform::Error(config.error().error().message()).with_context("read config"));
  protocol::sr::MountHostImageRequest request;
  request.set_field_1(image.field_1);
  request.set_digest(image.manifest_digest);
  request.set_blob(std::move(*manifest));
  request.set_second_blob(std::move(*config));
  request.set_field_6(drive.serial);
  // The context takes its timeout in nanoseconds: 300 s becomes 300,000,000,000.
  const protocol::Context context(std::chrono::nanoseconds(kMountHostImageTimeout).count());
  auto mounted = co_await agent->mount_host_image(context, request);
  if (!mounted)
    co_return std::unexpected(platform::Error(mounted.error().to_string()).with_context("mount_host_image"));
  co_return platform::Result<void>();
}

}  // namespace

platform::Awaitable<std::optional<vm::drives::PoolDrive>> recorded_image_drive(const LoadContext& load,
                                                                      const std::string& chain) {
  // The lock lasts until this coroutine returns, so the drive is copied out while the map cannot
  // change.
  auto drives = co_await load.image_drives->lock();
  const auto found = drives->find(chain);
  if (found == drives->end()) co_return std::nullopt;
  co_return found->second;
}

platform::Awaitable<platform::Result<vm::drives::PoolDrive>> HostImageAttacher::attach_host_image(
    const LoadContext& load, std::shared_ptr<vm::drives::DrivePool> pool, const containerd::Connection& connection,
    std::string ns, HostImage image) {
  std::string chain = image.chain_id.to_string();
  // A second call for the chain waits for the first and takes its drive; it never lends another.
  auto attach = [&, this]() { return attach_once(load, pool, connection, ns, image); };
  // attach borrows this frame's parameters and this object, so it must not be called once this
  // coroutine has ended.
  co_return co_await inflight_.run(std::move(chain), std::move(attach));
}

platform::Awaitable<platform::Result<vm::drives::PoolDrive>> HostImageAttacher::attach_once(
    const LoadContext& load, std::shared_ptr<vm::drives::DrivePool> pool, const containerd::Connection& connection,
    std::string ns, HostImage image) {
  const std::string chain = image.chain_id.to_string();
  // Checked inside the in-flight call, so a request that begins after an earlier one finished
  // finds its drive here instead of mounting the image twice.
  if (auto recorded = co_await recorded_image_drive(load, chain)) co_return std::move(*recorded);

  // Done before the checkout because a build can take minutes, and no pool drive should be tied up
  // meanwhile.
  auto loaded = co_await cache_->load_image_erofs(image.destination, image.chain_id, connection, ns,
                                                  load.image_drives);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto loan = co_await DriveLoan::checkout(std::move(pool), image.destination);
  if (!loan) co_return std::unexpected(std::move(loan.error()));

  auto mounted = co_await mount_host_image(load, connection, ns, image, loan->drive());
  if (!mounted) {
    log::error(kImageLoadLogTarget, "mount_host_image failed, returning drive: {}", mounted.error().to_string());
    // Awaited so that the check-in has ended before the caller sees the error; the loan's
    // destructor would only start it.
    co_await loan->give_back();
    co_return std::unexpected(std::move(mounted.error()));
  }
  // Taken out of the loan before the wait for the lock: the guest now uses the drive, and a loan
  // dropped by cancellation there would check it in under the mounted image.
  vm::drives::PoolDrive drive = std::move(*loan).keep();
  {
    auto drives = co_await load.image_drives->lock();
    // The key is the chain id's text, the same that recorded_image_drive looks up and from which
    // the cache derives the file names it spares from eviction.
    drives->insert_or_assign(chain, drive);
  }
  co_return drive;
}

}  // namespace kelvo::shim::host_image
