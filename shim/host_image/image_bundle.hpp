// An image given to the guest as an image bundle on a pool drive, for the
// agent's PrepareImage: the path of confidential sandboxes and encrypted images.
#pragma once

#include <string>
#include <vector>

#include "containerd/connection.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/error/error.hpp"
#include "shim/host_image/bundle_file.hpp"
#include "shim/host_image/image_loader.hpp"
#include "shim/host_image/load_context.hpp"

namespace kelvo::shim::host_image {

// What the image loader resolved of an image.
struct ResolvedImage {
  ResolvedImage(std::string manifest, std::string config, std::uint64_t config_bytes,
                std::vector<BundleLayer> image_layers)
      : manifest_digest(std::move(manifest)),
        config_digest(std::move(config)),
        config_size(config_bytes),
        layers(std::move(image_layers)) {}

  std::string manifest_digest;
  std::string config_digest;
  std::uint64_t config_size;  // as the manifest states it
  std::vector<BundleLayer> layers;  // in manifest order
};

// PrepareImage calls wait this long for the guest.
inline constexpr std::chrono::seconds kPrepareImageTimeout{300};

// Writes the bundle into the drive pool's directory, lends it a drive, sends
// PrepareImage and returns the manifest's digest. The drive is checked back
// in and the bundle file removed on every path once they exist. Errors:
// "sandbox not running"/"sandbox stopped", "create blob bundle: ...",
// "checkout drive: ...", "prepare_image: ...".
platform::Awaitable<platform::Result<std::string>> prepare_image_bundle(const LoadContext& load,
                                                                        const containerd::Connection& connection,
                                                                        ResolvedImage image,
                                                                        ImageLoadRequest request,
                                                                        platform::async::BlockingPool& blocking);

}  // namespace kelvo::shim::host_image
