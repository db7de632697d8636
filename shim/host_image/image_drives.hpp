// The host images a sandbox has mounted in its guest, each on a lent pool
// drive, by the chain id of the image.
#pragma once

#include <map>
#include <memory>

#include "containerd/image_digest.hpp"
#include "platform/async/guarded.hpp"
#include "shim/vm/drives/drive_pool.hpp"

namespace kelvo::shim::host_image {

using ImageDriveMap = std::map<containerd::ChainId, vm::PoolDrive>;
using SharedImageDrives = std::shared_ptr<platform::async::Guarded<ImageDriveMap>>;

}  // namespace kelvo::shim::host_image
