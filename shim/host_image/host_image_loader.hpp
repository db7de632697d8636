// The image loader of Create and LoadImage: finds an image in containerd and
// brings it into the running guest, as a host image on a pool drive or, for
// a confidential sandbox or encrypted layers, as an image bundle that the
// guest prepares itself.
#pragma once

#include <expected>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "shared-types/host_paths.hpp"
#include "shim/host_image/attach_host_image.hpp"
#include "shim/host_image/erofs_cache.hpp"
#include "shim/host_image/image_bundle.hpp"
#include "shim/host_image/image_loader.hpp"

namespace kelvo::shim::host_image {

// One per shim: loads of one image share a single build and mount.
class HostImageLoader final : public ImageLoader {
 public:
  // `blocking` runs the EROFS cache's lock waits and copies.
  HostImageLoader(const shared_types::HostPaths& paths, MkfsSettings mkfs, platform::async::BlockingPool& blocking,
                  platform::async::Clock& clock = platform::async::real_clock())
      : cache_(paths, std::move(mkfs), blocking, clock) {}

  // ImageLoader
  // The image's manifest digest. Resolve failures ("resolve image: ...") are
  // the reference's; the rest ("containerd connect ...", "sandbox not
  // running", "sandbox stopped", "resolve host snapshot: ...", and those of
  // the mount or the bundle) are ours.
  platform::Awaitable<std::expected<std::string, ImageLoadError>> load_image(
      const LoadContext& load, ImageLoadRequest request) override;

 private:
  platform::Awaitable<std::expected<std::string, ImageLoadError>> load_erofs(
      const LoadContext& load, const containerd::Connection& connection, ResolvedImage image,
      const ImageLoadRequest& request);

  ErofsCache cache_;
  HostImageAttacher attacher_{cache_};
};

}  // namespace kelvo::shim::host_image
