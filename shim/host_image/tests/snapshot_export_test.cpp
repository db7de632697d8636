/*
 * Exports snapshot chains from a running containerd into EROFS images and checks both the image
 * and what is left behind. Most tests build a chain with commit_layers, export it through
 * export_chain, then compare the extracted files and look for stray overlay mounts, temporary
 * directories, views and leases. One test feeds hand-made mount lists straight to the packing
 * step, and the last holds mkfs.erofs open while other commands work on the same chain. The
 * leftover checks read the process's mount table and the shared temporary directory, not state of
 * the fixture.
 */
#include "shim/host_image/snapshot_export.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/read_caps.hpp"
#include "shared-types/utc_time.hpp"
#include "shim/host_image/snapshot_view.hpp"
#include "shim/host_image/tests/snapshot_fixture.hpp"

namespace kelvo::shim::host_image::testing {
namespace {

// Registered while globals are initialised, so the environment is in place before the first test
// runs. googletest takes ownership and deletes it; the pointer exists only to give the call a
// place at namespace scope.
[[maybe_unused]] auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts("/tmp"));

namespace ctypes = ::containerd::types;

// Overlay mounts of this process's mount namespace.
std::vector<std::string> overlay_mounts() {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::vector<std::string> found;
  for (std::string line; std::getline(mountinfo, line);) {
    // In mountinfo the filesystem type follows a lone " - ", so matching with the separator keeps
    // out mounts that merely have "overlay" in a path.
    if (line.find(" - overlay ") != std::string::npos) found.push_back(line);
  }
  return found;
}

// The temporary overlay directories left in the system temporary directory.
std::vector<std::string> leftover_temp_dirs() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    // The fixture asks for its own directory under "kelvo-host-image", which starts differently
    // and so is not meant to count here.
    if (entry.path().filename().string().starts_with("host-image-")) found.push_back(entry.path());
  }
  return found;
}

class SnapshotExport : public WithSnapshots {
 protected:
  // Runs the whole export before returning, so the chain and settings passed by reference stay
  // alive for as long as it needs them.
  platform::Result<void> export_chain(const containerd::ChainId& chain, const MkfsSettings& settings) {
    return run(export_snapshot_as_erofs(connection(), "k8s.io", chain, image_, settings));
  }

  // The base class constructor has already made the work directory when this initialiser runs.
  std::filesystem::path image_ = work_dir() / "image.erofs";
  platform::testing::LogCapture log_{"info"};
};

TEST_F(SnapshotExport, TheViewLeaseExpiresADayAfterTheConnectionClocksTime) {
  const auto chain = commit_layers({{{"etc/hostname", "pod\n"}}});
  // Far from the real time: the label can only come from this clock.
  const auto system_start =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::days(400);
  platform::async::ManualClock clock(platform::async::TimePoint{} + std::chrono::hours(1), system_start);
  const auto timed = connection().with_caps(clock, containerd::CallCaps());
  auto view = run(open_snapshot_view(timed, "k8s.io", chain.to_string()));
  ASSERT_TRUE(view) << view.error().to_string();
  const std::string label =
      "containerd.io/gc.expire=" + shared_types::utc_seconds_text(system_start + kViewLeaseExpiry) + "Z";
  // The leases are listed while the view is still open; after the close there may be no label left
  // to find.
  const std::string leases = lease_list();
  run(close_snapshot_view(timed, "k8s.io", view->key));
  EXPECT_NE(leases.find(label), std::string::npos) << leases;
}

TEST_F(SnapshotExport, OneLayerIsPackedFromTheBindSourceWithoutAMount) {
  // A tiny file and one of 70000 bytes, so the round trip also covers content that spans many
  // filesystem blocks.
  const LayerFiles files{{"etc/hostname", "pod\n"}, {"bin/tool", std::string(70000, 'x')}};
  const auto chain = commit_layers({files});
  const auto cgroup = work_dir() / "build-cgroup";
  const auto exported = export_chain(chain, test_mkfs_settings(cgroup));
  ASSERT_TRUE(exported) << exported.error().to_string();
  EXPECT_EQ(extracted(image_), files);
  EXPECT_TRUE(log_.contains("export_snapshot_as_erofs: chain_id=" + chain.to_string() + " mounts=1"));
  bool bind_logged = false;
  for (const auto& line : log_.lines()) {
    // The source directory is chosen by containerd, so only the fixed text and the leading slash
    // of an absolute path can be matched.
    bind_logged |= line.message.starts_with("export_snapshot_as_erofs: single-layer bind mount at /");
  }
  EXPECT_TRUE(bind_logged);
  EXPECT_TRUE(overlay_mounts().empty());
  // mkfs.erofs ran in the build cgroup: one pid, written once.
  const auto procs = platform::fs::read_file(cgroup / "cgroup.procs", platform::testing::kFileMaxBytes);
  ASSERT_TRUE(procs);
  EXPECT_GT(std::stoi(*procs), 0);
  // The directory is an ordinary one, so the file keeps exactly what was written. The first
  // newline being the last character proves a single line: "123\n" has size 4 and its newline at
  // 3.
  EXPECT_EQ(procs->find('\n'), procs->size() - 1);
}

TEST_F(SnapshotExport, LayersArePackedFromAReadOnlyOverlayThatIsGoneAfterwards) {
  // Two layers cannot be served by one bind mount. "shared" is in both, so the image shows whether
  // the upper layer won: it must read "new".
  const auto chain = commit_layers({{{"a", "lower"}, {"shared", "old"}}, {{"b", "upper"}, {"shared", "new"}}});
  const auto cgroup = work_dir() / "unused-cgroup";
  auto settings = test_mkfs_settings();
  const auto exported = export_chain(chain, settings);
  ASSERT_TRUE(exported) << exported.error().to_string();
  EXPECT_EQ(extracted(image_), (LayerFiles{{"a", "lower"}, {"b", "upper"}, {"shared", "new"}}));
  EXPECT_TRUE(overlay_mounts().empty());
  EXPECT_TRUE(leftover_temp_dirs().empty());
  EXPECT_FALSE(std::filesystem::exists(cgroup));
  // The view and its lease are gone; the chain itself stays.
  EXPECT_EQ(snapshot_list().find("host-image-view-"), std::string::npos);
  EXPECT_EQ(lease_list().find("host-image-view-"), std::string::npos);
  EXPECT_NE(snapshot_list().find(chain.to_string()), std::string::npos);
}

TEST_F(SnapshotExport, AFailingMkfsReportsItsStderrAndLeavesNoMountOrTempDir) {
  const auto chain = commit_layers({{{"a", "1"}}, {{"b", "2"}}});
  auto settings = test_mkfs_settings();
  // The unknown name makes mkfs.erofs itself fail, so the error has to carry the child's stderr
  // and the clean-up after a failed child is exercised.
  settings.compressor = std::make_shared<ErofsCompressor>("nosuchcompressor", std::nullopt);
  const auto exported = export_chain(chain, settings);
  ASSERT_FALSE(exported);
  EXPECT_TRUE(exported.error().to_string().starts_with("mkfs.erofs failed: "));
  EXPECT_NE(exported.error().to_string().find("nosuchcompressor"), std::string::npos) << exported.error().to_string();
  EXPECT_TRUE(overlay_mounts().empty());
  EXPECT_TRUE(leftover_temp_dirs().empty());
  EXPECT_EQ(snapshot_list().find("host-image-view-"), std::string::npos);
}

TEST_F(SnapshotExport, AMissingSnapshotFailsTheViewAndLeavesNoLease) {
  // A well-formed digest that no test commits, so the refusal comes from containerd and not from
  // checking the id.
  const auto exported = export_chain(containerd::ChainId("sha256", std::string(64, 'c')), test_mkfs_settings());
  ASSERT_FALSE(exported);
  EXPECT_TRUE(exported.error().to_string().starts_with("Snapshots.View RPC failed: ")) << exported.error().to_string();
  EXPECT_EQ(lease_list().find("host-image-view-"), std::string::npos);
}

ctypes::Mount mount_of(std::string type, std::string source, std::vector<std::string> options) {
  ctypes::Mount mount;
  mount.set_type(std::move(type));
  mount.set_source(std::move(source));
  for (auto& option : options) mount.add_options(std::move(option));
  return mount;
}

TEST_F(SnapshotExport, BadSnapshotPathsAreRefusedBeforeAnythingIsMounted) {
  // Each case pairs a mount list with the full error text. A lowerdir option is a colon-separated
  // list whose parts are checked one by one: "/a/fs::/b/fs" gives "/a/fs", "" and "/b/fs", and the
  // middle part is the empty path reported.
  const std::pair<std::vector<ctypes::Mount>, std::string> cases[] = {
      {{}, "no bind mount or lowerdir in snapshot mounts for sha256:cc"},
      {{mount_of("overlay", "overlay", {"ro", "workdir=/w"})}, "no bind mount or lowerdir in snapshot mounts for sha256:cc"},
      {{mount_of("bind", "/snap/1,2/fs", {"ro"})}, "snapshot path must not contain commas: /snap/1,2/fs"},
      {{mount_of("overlay", "overlay", {"lowerdir=/a/fs:/b,c/fs"})}, "snapshot path must not contain commas: /b,c/fs"},
      {{mount_of("overlay", "overlay", {"lowerdir=/a/fs:b/fs"})}, "snapshot path must be absolute: \"b/fs\""},
      {{mount_of("overlay", "overlay", {"lowerdir=/a/../fs:/b"})}, "snapshot path contains path traversal: \"/a/../fs\""},
      {{mount_of("overlay", "overlay", {"lowerdir=/a/fs::/b/fs"})}, "snapshot path must not be empty"},
      {{mount_of("overlay", "overlay", {"lowerdir=/a/f\x01s"})},
       "snapshot path contains non-ASCII or control characters: \"/a/f\\u{1}s\""},
      // A later mount's lowerdir counts when the first mount is no bind mount.
      {{mount_of("tmpfs", "none", {}), mount_of("overlay", "overlay", {"index=off", "lowerdir=rel"})},
       "snapshot path must be absolute: \"rel\""},
  };
  for (const auto& [mounts, error] : cases) {
    // The image's directory does not exist either, yet the error must be about the snapshot path,
    // which shows the paths are checked first.
    auto exported = run(export_mounts_as_erofs(mounts, "sha256:cc", "/nonexistent/image.erofs", test_mkfs_settings(),
                                               platform::async::real_clock()));
    ASSERT_FALSE(exported) << error;
    EXPECT_EQ(exported.error().to_string(), error);
  }
  EXPECT_TRUE(overlay_mounts().empty());
  EXPECT_TRUE(leftover_temp_dirs().empty());
}

TEST_F(SnapshotExport, TheViewOutlivesRemovalAndCollectionUntilMkfsEnds) {
  const auto chain = commit_layers({{{"a", "1"}}, {{"b", "2"}}});
  const auto bin = work_dir() / "bin";
  std::filesystem::create_directories(bin);
  const auto paused = work_dir() / "paused";
  const auto go = work_dir() / "go";
  ASSERT_TRUE(platform::fs::write_file(bin / "mkfs.erofs",
                                       fmt::format("#!/bin/sh\ntouch {}\ni=0\n"
                                                   "while [ ! -e {} ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                                   "exec /usr/bin/mkfs.erofs \"$@\"\n",
                                                   paused.string(), go.string()),
                                       0755));
  // Must be set before the export starts its child, and lasts until the test ends.
  const PathPrefix path(bin);

  const auto settings = test_mkfs_settings();
  auto pending = boost::asio::co_spawn(
      io_, export_snapshot_as_erofs(connection(), "k8s.io", chain, image_, settings), boost::asio::use_future);
  // The export runs on another thread while this one plays containerd's other clients.
  std::atomic<bool> finished = false;
  std::thread runner([this, &finished] {
    // Earlier calls may have left the context stopped, and a stopped context runs nothing until
    // restarted. The short run_one_for lets the loop notice the finished flag.
    io_.restart();
    while (!finished) io_.run_one_for(std::chrono::milliseconds(10));
  });
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the process. This guard is declared after the thread and the flag, so it is destroyed
  // first and joins while both still exist.
  struct Release {
    std::filesystem::path go;
    std::atomic<bool>& finished;
    std::thread& runner;
    void operator()() {
      // Makes a second call harmless: the test calls this by hand and the destructor calls it
      // again.
      if (!runner.joinable()) return;
      platform::fs::write_file(go, "");
      finished = true;
      runner.join();
    }
    ~Release() { (*this)(); }
  } release{go, finished, runner};

  // Up to 600 waits of 50 ms, about 30 seconds, for the script to show that packing has begun.
  for (int i = 0; i < 600 && !std::filesystem::exists(paused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(paused));

  // While mkfs.erofs reads it, the view holds the chain and its lease holds the view.
  auto removed = containerd_->ctr({"-n", "k8s.io", "snapshots", "--snapshotter", "overlayfs", "rm", chain.to_string()});
  // The command has to run; it is the removal that must be refused, because the view is a child of
  // the chain's top snapshot.
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->status.success());
  EXPECT_NE(removed->err.find("cannot remove snapshot with child"), std::string::npos) << removed->err;
  ctr({"leases", "create", "--id", "gc-trigger"});
  // Removing a lease with --sync makes containerd collect garbage before the command returns, so
  // the checks below see the state after a collection.
  ctr({"leases", "rm", "--sync", "gc-trigger"});
  EXPECT_NE(snapshot_list().find("host-image-view-"), std::string::npos);
  EXPECT_NE(lease_list().find("host-image-view-"), std::string::npos);

  ASSERT_TRUE(platform::fs::write_file(go, ""));
  // The runner has to keep going until the result is ready: stopping it earlier would leave the
  // export with no thread to finish on. It is joined before this thread goes back to running work
  // itself.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  release();
  const auto exported = pending.get();
  ASSERT_TRUE(exported) << exported.error().to_string();
  EXPECT_EQ(extracted(image_), (LayerFiles{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(snapshot_list().find("host-image-view-"), std::string::npos);
  EXPECT_EQ(lease_list().find("host-image-view-"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::shim::host_image::testing
