// The host images a sandbox has mounted in its guest, each on a lent pool
// drive, by the chain id of the image.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/async/guarded.hpp"
#include "shim/vm/drives/drive_pool.hpp"

namespace kelvo::shim::host_image {

// Keyed by the chain id's text ("sha256:<hex>"), so that the task service's
// headers need not see the containerd client's namespace, whose name would
// shadow containerd's own API namespace there.
using ImageDriveMap = std::map<std::string, vm::drives::PoolDrive>;
using SharedImageDrives = std::shared_ptr<platform::async::Guarded<ImageDriveMap>>;

}  // namespace kelvo::shim::host_image
