// An image's unpacked root file system, as containerd's overlayfs snapshotter
// holds it under the image's chain id, packed into one EROFS file.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "containerd/connection.hpp"
#include "containerd/image_digest.hpp"
#include "containerd/types/mount.pb.h"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "shim/host_image/mkfs_erofs.hpp"

namespace kelvo::shim::host_image {

// The containerd address the shim was started with, or containerd's default.
std::string containerd_socket_path(std::string_view address);

// Packs the snapshot of `chain_id` into `destination` through a leased view
// that stays until mkfs.erofs has ended. A one-layer image is packed straight
// from its directory, a layered one from a temporary read-only overlay. Time
// is read on the connection's clock.
platform::Awaitable<platform::Result<void>> export_snapshot_as_erofs(const containerd::Connection& connection,
                                                                     std::string ns, containerd::ChainId chain_id,
                                                                     std::filesystem::path destination,
                                                                     const MkfsSettings& settings);

// The packing step alone, from the mounts of a view of `chain_id`.
platform::Awaitable<platform::Result<void>> export_mounts_as_erofs(std::span<const ::containerd::types::Mount> mounts,
                                                                   std::string chain_id,
                                                                   std::filesystem::path destination,
                                                                   const MkfsSettings& settings,
                                                                   const platform::async::Clock& clock);

}  // namespace kelvo::shim::host_image
