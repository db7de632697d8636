#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/guarded.hpp"
#include "registry/image_reference.hpp"
#include "shim/host_image/image_drives.hpp"
#include "shim/host_image/image_loader.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"

namespace kelvo::shim::service {

// The images of the sandbox's containers, shared by Create and LoadImage: the
// loader that puts them into the guest, what it returned for each reference,
// and the host images mounted on lent pool drives.
class SandboxImages {
 public:
  explicit SandboxImages(std::shared_ptr<host_image::ImageLoader> image_loader) : loader(std::move(image_loader)) {}

  // The entry's host-image loader and the standard parser; tests swap in their own.
  std::shared_ptr<host_image::ImageLoader> loader;
  std::shared_ptr<const registry::ReferenceParser> reference_parser = registry::standard_reference_parser();
  // The host images mounted in the guest, each on its lent pool drive.
  const host_image::SharedImageDrives drives = std::make_shared<platform::async::Guarded<host_image::ImageDriveMap>>();
  // What the loader returned for each image loaded through LoadImage, by reference.
  platform::async::Guarded<std::map<std::string, std::string>> loaded;

  // What the loader reaches of the sandbox `shim`, working on `pool` and `clock`.
  host_image::LoadContext load_context(const sandbox::KelvoSandboxShim& shim, platform::async::BlockingPool& pool,
                                       platform::async::Clock& clock) const {
    return host_image::LoadContext{shim.state, shim.containerd_address, drives, &pool, &clock, reference_parser};
  }
};

}  // namespace kelvo::shim::service
