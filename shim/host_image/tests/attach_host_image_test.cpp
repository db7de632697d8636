/*
 * Tests that attaching a cached image lends a pool drive, has the guest agent mount it and records
 * the drive under the chain ID, and that a failed or cancelled mount gives the drive back. The
 * fixture puts the cache file in place first, so no test here builds an image. Each test starts
 * the sandbox with run_with_pool, in some cases with a scripted agent answer, and then compares
 * three records: the agent's calls, the backend's list of attached files and the shared drive map.
 */
#include "shim/host_image/attach_host_image.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "platform/error/tests/error_text.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"
#include "shared-types/base64.hpp"
#include "shim/host_image/tests/sandbox_fixture.hpp"
#include "shim/host_image/tests/snapshot_fixture.hpp"

namespace kelvo::shim::host_image::testing {
namespace {

using shared_types::decode_base64_strict;

class HostImageMount : public WithRunningSandbox {
 protected:
  void SetUp() override {
    WithRunningSandbox::SetUp();
    // Already in the node's cache: every call still lends its own drive.
    std::filesystem::create_directories(cache_.dir());
    // The content is plain text and not a real erofs image; the tests only compare its bytes after
    // the copy.
    ASSERT_TRUE(platform::fs::write_file(cache_.cache_file(chain_), "erofs image"));
    std::filesystem::create_directories(destination_.parent_path());
  }

  // Without a digest the manifest is stored and its real digest used. A given digest is passed on
  // as it is, so a test can name a manifest that the content store lacks.
  HostImage image(std::string manifest_digest = {}) {
    return HostImage(chain_, destination_, manifest_digest.empty() ? put_blob(manifest_) : manifest_digest,
                     put_blob(config_), "image-volume-1");
  }

  std::expected<vm::drives::PoolDrive, std::string> attach(HostImage host_image) {
    const auto load = load_context();
    return platform::testing::with_error_text(
        run(attacher_.attach_host_image(load, drive_pool_, connection(), "k8s.io", std::move(host_image))));
  }

  const containerd::ChainId chain_{"sha256", std::string(64, 'd')};
  const std::filesystem::path destination_ = host_.paths()("/pool/images/" + chain_.to_string() + ".erofs");
  const std::string manifest_ = "{\"manifest\":1}";
  // The byte 0xfe never occurs in valid UTF-8, so this blob arrives whole only if it is carried as
  // bytes and not as text.
  const std::string config_ = "{\"config\":\"\xfe\"}";
  // The order of these three matters: the cache is built on the pool and the attacher on the
  // cache, and they are destroyed in reverse.
  platform::async::BlockingPool blocking_{2};
  ErofsCache cache_{host_.paths(), test_mkfs_settings(), blocking_};
  HostImageAttacher attacher_{cache_};
};

TEST_F(HostImageMount, TheGuestMountsTheLentDriveAndTheDriveIsRecorded) {
  run_with_pool();
  const auto host_image = image();
  const auto drive = attach(host_image);
  ASSERT_TRUE(drive) << drive.error();
  EXPECT_EQ(drive->slot, 0u);
  EXPECT_EQ(*platform::fs::read_file(destination_, platform::testing::kFileMaxBytes), "erofs image");

  const auto calls = agent_calls("MountHostImage");
  ASSERT_EQ(calls.size(), 1u);
  const auto request = calls[0]["request"];
  EXPECT_EQ(request["field_1"], "image-volume-1");
  EXPECT_EQ(request["digest"], host_image.manifest_digest);
  EXPECT_EQ(decode_base64_strict(request["blob"].get<std::string>()), manifest_);
  EXPECT_EQ(decode_base64_strict(request["second_blob"].get<std::string>()), config_);
  EXPECT_EQ(request["field_6"], drive->serial);
  // 300'000'000'000 ns are 300 s, a limit of five minutes for the mount call.
  EXPECT_EQ(calls[0]["timeout_ns"], 300'000'000'000);

  // The attach has ended, so the map's lock must be free; a failed try_lock would mean that it was
  // left held.
  auto drives = image_drives_->try_lock();
  ASSERT_TRUE(drives);
  ASSERT_TRUE((*drives)->contains(chain_.to_string()));
  EXPECT_EQ((*drives)->at(chain_.to_string()).slot, 0u);
}

TEST_F(HostImageMount, ConcurrentCallsShareOneCheckoutAndOneMount) {
  using namespace boost::asio::experimental::awaitable_operators;
  run_with_pool();
  const auto host_image = image();
  const auto load = load_context();
  auto both = [&]() -> platform::Awaitable<std::pair<bool, bool>> {
    // The && operator runs both calls side by side and resumes once both have ended, so the second
    // starts while the first is still under way.
    auto [first, second] =
        co_await (attacher_.attach_host_image(load, drive_pool_, connection(), "k8s.io", host_image) &&
                  attacher_.attach_host_image(load, drive_pool_, connection(), "k8s.io", host_image));
    co_return std::pair(first && first->slot == 0, second && second->slot == 0);
  };
  const auto [first, second] = run(both());
  EXPECT_TRUE(first && second);
  // A later call finds the recorded drive.
  const auto again = attach(host_image);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->slot, 0u);
  EXPECT_EQ(agent_calls("MountHostImage").size(), 1u);
  // Three calls in all, yet the backend saw a single attach.
  EXPECT_EQ(backend_->take_attaches(), (std::vector<std::string>{"image_0 <- " + destination_.string()}));
}

TEST_F(HostImageMount, AFailedMountChecksTheDriveBackIn) {
  run_with_pool(R"({"MountHostImage": {"error": {"code": "INTERNAL", "message": "bad image"}}})");
  const auto placeholder = pool_dir_ / "image_0.bin";
  struct Case {
    std::function<void()> before;
    std::function<HostImage()> image;
    std::string error_prefix;
  };
  // Each case fails at a different point after the drive was lent: at the agent, while reading the
  // manifest and on the sandbox's state. The stopped sandbox comes last because that state stays
  // set for the cases after it.
  const Case cases[] = {
      {[] {}, [&] { return image(); }, "mount_host_image: "},
      {[] {}, [&] { return image(containerd::sha256_digest("not stored")); }, "read manifest: "},
      {[&] { set_state(sandbox::Stopped{}); }, [&] { return image(); }, "sandbox stopped"},
  };
  for (const auto& c : cases) {
    c.before();
    const auto refused = attach(c.image());
    ASSERT_FALSE(refused) << c.error_prefix;
    EXPECT_TRUE(refused.error().starts_with(c.error_prefix)) << refused.error();
    EXPECT_TRUE(logged(platform::log::Level::Error, "mount_host_image failed, returning drive: " + refused.error()));
    // The slot is first pointed at the image and then back at its placeholder file. Each round is
    // lent image_0 again, which shows that the round before returned it.
    EXPECT_EQ(backend_->take_attaches(),
              (std::vector<std::string>{"image_0 <- " + destination_.string(), "image_0 <- " + placeholder.string()}));
  }
  auto drives = image_drives_->try_lock();
  EXPECT_TRUE((*drives)->empty());
}

TEST_F(HostImageMount, ACallCancelledDuringTheMountChecksItsDriveBackIn) {
  // The agent never answers, so the cancellation is sure to arrive while the mount call is
  // pending.
  run_with_pool(R"({"MountHostImage": {"do": "hang"}})");
  const auto host_image = image();
  const auto load = load_context();
  cancel_once_called("MountHostImage", [&]() -> platform::Awaitable<void> {
    co_await attacher_.attach_host_image(load, drive_pool_, connection(), "k8s.io", host_image);
  });
  EXPECT_EQ(backend_->take_attaches(),
            (std::vector<std::string>{"image_0 <- " + destination_.string(),
                                      "image_0 <- " + (pool_dir_ / "image_0.bin").string()}));
  auto drives = image_drives_->try_lock();
  // A record left here would make a later call take the image for mounted and skip the mount.
  EXPECT_TRUE((*drives)->empty());
}

TEST_F(HostImageMount, AFullPoolMakesNoAgentCall) {
  run_with_pool();
  // Takes each of the kSlots drives under an unrelated path, so the attach below finds none free.
  for (std::size_t i = 0; i < kSlots; ++i) ASSERT_TRUE(run(drive_pool_->checkout("/other/" + std::to_string(i))));
  const auto refused = attach(image());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "checkout drive: no drives available");
  EXPECT_TRUE(agent_calls("MountHostImage").empty());
}

}  // namespace
}  // namespace kelvo::shim::host_image::testing
