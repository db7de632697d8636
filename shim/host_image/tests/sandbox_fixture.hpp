// A running sandbox for the image paths: the shim object over the guest
// agent stand-in, a drive pool on the recording VM backend (which keeps a
// copy of every attached file), a private containerd holding the blobs and
// the load context that the task service would give the loader.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "containerd/tests/fixture.hpp"
#include "registry/image_reference.hpp"
#include "shim/host_image/image_drives.hpp"
#include "shim/host_image/load_context.hpp"
#include "shim/sandbox/tests/running_shim_fixture.hpp"
#include "shim/vm/drives/drive_pool.hpp"

namespace kelvo::shim::host_image::testing {

class WithRunningSandbox : public sandbox::testing::RunningShimFixture {
 protected:
  static constexpr std::size_t kSlots = 3;

  void SetUp() override;
  void TearDown() override;

  // Starts the agent stand-in with `script` and gives the sandbox its drive pool.
  void run_with_pool(const std::string& script = "");
  // Stores `blob` in containerd and returns its digest.
  std::string put_blob(std::string_view blob);
  // Runs `call` until the agent stand-in has received `method`, then cancels
  // it and waits until slot 0 is back on its placeholder.
  void cancel_once_called(std::string_view method, std::function<platform::Awaitable<void>()> call);
  // The files of the pool directory whose names start with `prefix`.
  std::vector<std::string> pool_files(std::string_view prefix) const;

  const containerd::Connection& connection() const { return peer_->connection; }
  // What the task service would give the loader.
  LoadContext load_context() {
    return LoadContext{shim_->state, shim_->containerd_address, image_drives_, &pool_, &clock_, reference_parser_};
  }

  std::filesystem::path pool_dir_ = host_.paths()("/pool");
  std::filesystem::path copies_dir_ = host_.paths()("/attached");
  std::shared_ptr<vm::drives::DrivePool> drive_pool_;
  std::optional<containerd::testing::ContainerdPeer> peer_;
  // The host images mounted in the guest, each on its lent pool drive.
  SharedImageDrives image_drives_ = std::make_shared<platform::async::Guarded<ImageDriveMap>>();
  std::shared_ptr<const registry::ReferenceParser> reference_parser_ = registry::standard_reference_parser();
};

}  // namespace kelvo::shim::host_image::testing
