#include "shim/host_image/tests/sandbox_fixture.hpp"

#include "containerd/content_ingest.hpp"
#include "containerd/image_digest.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"

namespace kelvo::shim::host_image::testing {

void WithRunningSandbox::SetUp() {
  auto peer = containerd::testing::start_containerd(io_, pool_, {});
  ASSERT_TRUE(peer) << peer.error().to_string();
  peer_.emplace(std::move(*peer));
  use_containerd(peer_->containerd->grpc_address());
  std::filesystem::create_directories(pool_dir_);
  std::filesystem::create_directories(copies_dir_);
  backend_->copies_dir = copies_dir_;
  drive_pool_ =
      std::make_shared<vm::drives::DrivePool>(kSlots, pool_dir_, pool_dir_ / "images", shim_->vm.backend, pool_);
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
  // Large blobs take a while under the sanitizers.
  auto written = platform::testing::run(
      io_, containerd::write_blob(connection(), containerd::testing::kTestLease, digest, blob), std::chrono::minutes(1));
  if (!written) throw std::runtime_error(written.error().to_string());
  return digest;
}

void WithRunningSandbox::cancel_once_called(std::string_view method,
                                            std::function<platform::Awaitable<void>()> call) {
  platform::async::CancellationToken token;
  auto task = platform::async::spawn(io_.get_executor(), token, "cancelled call", std::move(call));
  run_until([&] { return !agent_calls(method).empty(); });
  token.cancel();
  const std::string placeholder = "image_0 <- " + (pool_dir_ / "image_0.bin").string();
  run_until([&] {
    std::lock_guard lock(backend_->mutex);
    return task.finished() && !backend_->attaches.empty() && backend_->attaches.back() == placeholder;
  });
}

std::vector<std::string> WithRunningSandbox::pool_files(std::string_view prefix) const {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(pool_dir_)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename());
  }
  return found;
}

}  // namespace kelvo::shim::host_image::testing
