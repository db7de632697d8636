#include "shim/host_image/tests/sandbox_fixture.hpp"

#include "containerd/content_ingest.hpp"
#include "containerd/image_digest.hpp"

namespace kelvo::shim::host_image::testing {

void WithRunningSandbox::SetUp() {
  auto peer = containerd::testing::start_containerd(io_, pool_, {});
  ASSERT_TRUE(peer) << peer.error().to_string();
  peer_.emplace(std::move(*peer));
  std::filesystem::create_directories(pool_dir_);
  std::filesystem::create_directories(copies_dir_);
  backend_->copies_dir = copies_dir_;
  drive_pool_ = std::make_shared<vm::DrivePool>(kSlots, pool_dir_, pool_dir_ / "images", shim_->vm, pool_);
}

void WithRunningSandbox::TearDown() {
  peer_.reset();
  platform::testing::drain(io_);
}

void WithRunningSandbox::run_with_pool(const std::string& script) {
  run_sandbox(script);
  auto state = shim_->state->try_lock();
  std::get<sandbox::Running>(**state).drive_pool = drive_pool_;
}

std::string WithRunningSandbox::put_blob(std::string_view blob) {
  const std::string digest = containerd::sha256_digest(blob);
  auto written = run(containerd::write_blob(connection(), containerd::testing::kTestLease, digest, blob));
  if (!written) throw std::runtime_error(written.error().to_string());
  return digest;
}

std::vector<std::string> WithRunningSandbox::pool_files(std::string_view prefix) const {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(pool_dir_)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename());
  }
  return found;
}

}  // namespace kelvo::shim::host_image::testing
