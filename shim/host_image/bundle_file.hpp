// The image bundle: an image's raw blobs back to back in one file, padded to
// a multiple of 512 bytes, for the guest to read from a pool drive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "containerd/connection.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/error/error.hpp"

namespace kelvo::shim::host_image {

struct BundleLayer {
  BundleLayer(std::string layer_digest, std::string type, std::uint64_t layer_size)
      : digest(std::move(layer_digest)), media_type(std::move(type)), size(layer_size) {}

  std::string digest;
  std::string media_type;
  std::uint64_t size;  // as the manifest's descriptor says
};

// Creates `path` (never following or replacing what is there) and writes the
// configuration blob at offset 0, then each layer, streamed from containerd's
// content store, then the padding, and syncs it. A layer whose length differs
// from its descriptor's size fails ("blob size mismatch for ..."). Returns the
// offset of each layer. The file is created, written and synced on `blocking`.
platform::Awaitable<platform::Result<std::vector<std::uint64_t>>> write_image_bundle(
    const containerd::Connection& connection, std::string ns, std::filesystem::path path, std::string config_digest,
    std::vector<BundleLayer> layers, platform::async::BlockingPool& blocking);

}  // namespace kelvo::shim::host_image
