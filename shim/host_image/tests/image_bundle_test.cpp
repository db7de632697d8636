#include "build_paths.hpp"
#include "shim/host_image/image_bundle.hpp"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/error/tests/error_text.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/read_caps.hpp"
#include "shared-types/base64.hpp"
#include "shim/host_image/tests/sandbox_fixture.hpp"

namespace kelvo::shim::host_image::testing {
namespace {

using shared_types::decode_base64_strict;

class ImageBundle : public WithRunningSandbox {
 protected:
  std::expected<std::string, std::string> prepare(ResolvedImage image, std::vector<std::string> signatures = {}) {
    ImageLoadRequest request(std::move(signatures), "registry.test/app:1", "pod-uid-0123456789", "k8s.io", "extra");
    const auto load = load_context();
    return platform::testing::with_error_text(
        run(prepare_image_bundle(load, connection(), std::move(image), std::move(request), pool_)));
  }

  // An image of blobs of these sizes; the layers' descriptor sizes are their own unless given.
  ResolvedImage image_of(std::size_t config_size, const std::vector<std::size_t>& layer_sizes,
                         std::vector<std::uint64_t> descriptor_sizes = {}) {
    std::vector<BundleLayer> layers;
    for (std::size_t i = 0; i < layer_sizes.size(); ++i) {
      const auto digest = put_blob(std::string(layer_sizes[i], static_cast<char>('a' + i)));
      layers.emplace_back(digest, "application/vnd.oci.image.layer.v1.tar+gzip",
                          i < descriptor_sizes.size() ? descriptor_sizes[i] : layer_sizes[i]);
    }
    return ResolvedImage(put_blob(manifest_), put_blob(std::string(config_size, 'c')), config_size, std::move(layers));
  }

  // Lends and returns one drive: the slot it got.
  std::size_t next_free_slot() {
    auto drive = run(drive_pool_->checkout("/probe"));
    EXPECT_TRUE(drive);
    const auto slot = drive->slot;
    EXPECT_TRUE(run(drive_pool_->checkin(*drive)));
    return slot;
  }

  struct WriterRun {
    std::uint64_t peak_kib = 0;       // the process's peak resident memory
    std::uint64_t io_thread_bytes = 0;  // what its io thread passed to write calls
  };

  // A process that writes a bundle of `config` and `layer` (of `size` bytes);
  // checks the bundle's length.
  WriterRun run_writer(const std::string& config, const std::string& layer, std::uint64_t size) {
    const auto bundle = host_.paths()("/peak-bundle.bin");
    platform::process::Command command({build_paths::kBundleWriterExecutable, peer_->containerd->grpc_address(),
                                        bundle.string(), config, layer, std::to_string(size)});
    // The sanitizer's quarantine keeps freed blocks resident (256 MiB by
    // default), which would measure the sanitizer instead of the streaming.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    command.env["ASAN_OPTIONS"] = std::string(inherited ? inherited : "") + ":quarantine_size_mb=0";
    const auto ran = platform::testing::run(
        io_, platform::process::output(std::move(command), platform::testing::kCommandOutputMaxBytes),
        std::chrono::minutes(2));
    if (!ran || !ran->status.success()) {
      ADD_FAILURE() << "bundle writer: " << (ran ? ran->err : ran.error().to_string());
      return {};
    }
    EXPECT_EQ(std::filesystem::file_size(bundle), (2 + size + 511) / 512 * 512);
    std::filesystem::remove(bundle);
    WriterRun run;
    std::istringstream(ran->out) >> run.peak_kib >> run.io_thread_bytes;
    return run;
  }

  const std::string manifest_ = "{\"schemaVersion\":2}\xff";  // any bytes, UTF-8 or not
};

TEST_F(ImageBundle, BlobsLieBackToBackAndThePaddingEndsOnA512ByteBoundary) {
  run_with_pool();
  struct Case {
    std::size_t config;
    std::vector<std::size_t> layers;
    std::size_t bundle_size;
    std::vector<std::string> offsets;
  };
  const Case cases[] = {
      {1000, {3000, 5000}, 9216, {"1000", "4000"}},
      {1192, {3000, 4000}, 8192, {"1192", "4192"}},
  };
  for (const auto& c : cases) {
    const auto image = image_of(c.config, c.layers);
    const auto loaded = prepare(image, {"sig-\x80", "second"});
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, image.manifest_digest);

    const auto prepared = agent_calls("PrepareImage").back()["request"];
    const std::string bundle_name = prepared["field_10"];  // the fake backend's serial is the file name
    ASSERT_TRUE(bundle_name.starts_with("image-bundle-")) << bundle_name;
    const auto bundle = platform::fs::read_file(copies_dir_ / bundle_name, platform::testing::kFileMaxBytes);
    ASSERT_TRUE(bundle);
    std::string expected = std::string(c.config, 'c') + std::string(c.layers[0], 'a') + std::string(c.layers[1], 'b');
    expected.resize(c.bundle_size, '\0');
    EXPECT_EQ(*bundle, expected);

    EXPECT_EQ(prepared["field_1"], "registry.test/app:1");
    EXPECT_EQ(prepared["field_3"], image.manifest_digest);
    EXPECT_EQ(decode_base64_strict(prepared["field_4"].get<std::string>()), manifest_);
    EXPECT_EQ(prepared["field_5"], nlohmann::json::object({{"value", "0"}}));
    EXPECT_EQ(prepared["field_6"], nlohmann::json::array({{{"value", c.offsets[0]}}, {{"value", c.offsets[1]}}}));
    EXPECT_EQ(prepared["field_7"], "pod-uid-0123456789");
    ASSERT_EQ(prepared["field_8"].size(), 2u);
    EXPECT_EQ(decode_base64_strict(prepared["field_8"][0].get<std::string>()), "sig-\x80");
    EXPECT_EQ(decode_base64_strict(prepared["field_8"][1].get<std::string>()), "second");
    EXPECT_EQ(prepared["field_9"], "extra");
    EXPECT_EQ(agent_calls("PrepareImage").back()["timeout_ns"], 300'000'000'000);
  }
  EXPECT_TRUE(pool_files("image-bundle-").empty());
  EXPECT_EQ(next_free_slot(), 0u);
  EXPECT_TRUE(logged(platform::log::Level::Info, "Image loaded: registry.test/app:1 (2 layers)"));
}

TEST_F(ImageBundle, ASizeMismatchFailsBeforeAnyDriveIsTaken) {
  run_with_pool();
  const std::pair<std::uint64_t, std::string> cases[] = {
      {3001, "descriptor says 3001 bytes, content store has 3000 bytes"},
      {2999, "descriptor says 2999 bytes, content store has more than that"},
  };
  for (const auto& [descriptor, text] : cases) {
    const auto image = image_of(1000, {3000}, {descriptor});
    const auto loaded = prepare(image);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "create blob bundle: blob size mismatch for " + image.layers[0].digest + ": " + text);
  }
  EXPECT_TRUE(backend_->take_attaches().empty());
  EXPECT_TRUE(pool_files("image-bundle-").empty());
  EXPECT_TRUE(agent_calls("PrepareImage").empty());
}

TEST_F(ImageBundle, FailuresLeaveNoBundleFileAndNoTakenSlot) {
  run_with_pool(R"({"PrepareImage": {"error": {"code": "INTERNAL", "message": "no space in guest"}}})");
  const auto image = image_of(100, {200});
  const auto refused = prepare(image);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("prepare_image: ")) << refused.error();
  EXPECT_NE(refused.error().find("no space in guest"), std::string::npos) << refused.error();
  EXPECT_TRUE(pool_files("image-bundle-").empty());
  EXPECT_EQ(next_free_slot(), 0u);

  // A full pool: no drive, no agent call, no file.
  std::vector<vm::drives::PoolDrive> lent;
  for (std::size_t i = 0; i < kSlots; ++i) lent.push_back(*run(drive_pool_->checkout("/other/" + std::to_string(i))));
  const auto full = prepare(image);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "checkout drive: no drives available");
  EXPECT_EQ(agent_calls("PrepareImage").size(), 1u);
  EXPECT_TRUE(pool_files("image-bundle-").empty());

  set_state(sandbox::Stopped{});
  const auto stopped = prepare(image);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "sandbox stopped");
  EXPECT_TRUE(pool_files("image-bundle-").empty());
}

TEST_F(ImageBundle, A256MiBLayerRaisesPeakMemoryByUnder64MiB) {
  constexpr std::uint64_t kLayer = std::uint64_t{256} << 20;
  const auto config = put_blob("{}");
  const auto small = put_blob(std::string(4096, 's'));
  const auto large = put_blob(std::string(kLayer, 'l'));
  const auto baseline = run_writer(config, small, 4096).peak_kib;
  const auto peak = run_writer(config, large, kLayer).peak_kib;
  EXPECT_LT(peak, baseline + 64 * 1024) << "baseline " << baseline << " KiB";
}

TEST_F(ImageBundle, TheBundleIsWrittenOnTheBlockingPoolNotOnTheIoThread) {
  constexpr std::uint64_t kLayer = std::uint64_t{16} << 20;
  const auto config = put_blob("{}");
  const auto layer = put_blob(std::string(kLayer, 'w'));
  const auto run = run_writer(config, layer, kLayer);
  // The io thread sends only the requests; the blobs' bytes go through the pool's threads.
  EXPECT_LT(run.io_thread_bytes, kLayer / 16);
}

TEST_F(ImageBundle, ACallCancelledDuringPrepareImageChecksItsDriveBackIn) {
  run_with_pool(R"({"PrepareImage": {"do": "hang"}})");
  const auto image = image_of(100, {200});
  const auto load = load_context();
  cancel_once_called("PrepareImage", [&]() -> platform::Awaitable<void> {
    ImageLoadRequest request({}, "registry.test/app:1", "pod-uid-0123456789", "k8s.io", "");
    co_await prepare_image_bundle(load, connection(), image, std::move(request), pool_);
  });
  EXPECT_TRUE(pool_files("image-bundle-").empty());
  EXPECT_EQ(next_free_slot(), 0u);
}

}  // namespace
}  // namespace kelvo::shim::host_image::testing
