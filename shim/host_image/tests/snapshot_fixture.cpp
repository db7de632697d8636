/*
 * Builds snapshot chains through containerd's snapshot service and reads finished images back into
 * the same path-to-content map, so tests can compare the two directly. For each layer,
 * commit_layers obtains an active snapshot, writes the files into the directory behind its mounts
 * and commits it under the chain id, on which the next layer is then prepared. Setup failures
 * throw and end the test, while a failed extraction is recorded as a test failure and yields an
 * empty map.
 */
#include "shim/host_image/tests/snapshot_fixture.hpp"

#include <fmt/format.h>

#include "containerd/detail/unary.hpp"
#include "containerd/request_metadata.hpp"
#include "containerd/services/snapshots/v1/snapshots.grpc.pb.h"
#include "containerd/snapshot_chain.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::shim::host_image::testing {

namespace {

namespace snapshots = ::containerd::services::snapshots::v1;

// The directory an active snapshot's writes land in: a bind source or the overlay's upperdir.
std::filesystem::path writable_dir(const snapshots::MountsResponse& mounts) {
  const auto& mount = mounts.mounts(0);
  // A snapshot without a parent needs no overlay and comes as a plain bind mount; later layers
  // come as an overlay. Writing to the upperdir directly saves mounting it.
  if (mount.type() == "bind") return mount.source();
  for (const auto& option : mount.options()) {
    // 9 is the length of "upperdir=", so "upperdir=/s/2/fs" gives "/s/2/fs".
    if (option.starts_with("upperdir=")) return option.substr(9);
  }
  throw std::runtime_error("no writable directory in the snapshot's mounts");
}

}  // namespace

MkfsSettings test_mkfs_settings(std::optional<std::filesystem::path> cgroup) {
  MkfsSettings settings;
  settings.compressor = std::make_shared<ErofsCompressor>("lz4hc,1", std::nullopt);
  // The callback holds its own copy, so it stays valid after this function returns.
  settings.build_cgroup = [cgroup] { return cgroup; };
  return settings;
}

WithSnapshots::WithSnapshots() : work_dir_(platform::testing::make_temp_dir("kelvo-host-image")) {}

WithSnapshots::~WithSnapshots() {
  std::error_code ignored;
  // The error_code overload is used because an exception must not leave a destructor.
  std::filesystem::remove_all(work_dir_, ignored);
}

containerd::ChainId WithSnapshots::commit_layers(const std::vector<LayerFiles>& layers) {
  const auto stub = snapshots::Snapshots::NewStub(connection().channel());
  std::vector<std::string> diff_ids;
  containerd::ChainId top;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // The diff id is a digest of the layer's position and the test's name, not of its files, so
    // chains of different tests stay apart. Two calls in one test with the same number of layers
    // would produce the same ids.
    diff_ids.push_back(containerd::sha256_digest(fmt::format("layer {} of {}", i, ::testing::UnitTest::GetInstance()->current_test_info()->name())));
    auto key = run(containerd::ensure_chain_snapshot(connection(), containerd::testing::kTestLease, diff_ids));
    // An empty key counts as a failure too, since without one there is no active snapshot to write
    // into.
    if (!key || !*key) throw std::runtime_error("prepare layer " + std::to_string(i));
    // Covers the layers up to and including this one, so after the last round it names the whole
    // chain.
    top = *containerd::compute_chain_ids(diff_ids);

    snapshots::MountsRequest mounts_request;
    mounts_request.set_snapshotter("overlayfs");
    mounts_request.set_key(**key);
    auto mounts_call = [&stub](auto& context, const auto& request, auto& response, auto done) {
      stub->async()->Mounts(&context, &request, &response, std::move(done));
    };
    auto mounts = run(containerd::detail::unary<snapshots::MountsResponse>(connection(), containerd::kK8sNamespace,
                                                                           std::nullopt, mounts_request, mounts_call));
    if (!mounts) throw std::runtime_error(mounts.error().to_string());
    const auto dir = writable_dir(*mounts);
    // The files must be in place before the commit, which turns the active snapshot into a
    // read-only one.
    for (const auto& [path, content] : layers[i]) {
      std::filesystem::create_directories((dir / path).parent_path());
      if (!platform::fs::write_file(dir / path, content)) throw std::runtime_error("write " + path);
    }

    snapshots::CommitSnapshotRequest commit;
    commit.set_snapshotter("overlayfs");
    commit.set_name(top.to_string());
    commit.set_key(**key);
    auto commit_call = [&stub](auto& context, const auto& request, auto& response, auto done) {
      stub->async()->Commit(&context, &request, &response, std::move(done));
    };
    // Made under the same lease as the preparation, which keeps the snapshot from being collected
    // while nothing else refers to it.
    auto committed = run(containerd::detail::unary<google::protobuf::Empty>(
        connection(), containerd::kK8sNamespace, containerd::testing::kTestLease, commit, commit_call));
    if (!committed) throw std::runtime_error(committed.error().to_string());
  }
  return top;
}

LayerFiles WithSnapshots::files_below(const std::filesystem::path& root) {
  LayerFiles files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Directories are skipped, so an empty one leaves no trace in the map.
    if (!entry.is_regular_file()) continue;
    files[std::filesystem::relative(entry.path(), root).string()] =
        *platform::fs::read_file(entry.path(), platform::testing::kFileMaxBytes);
  }
  return files;
}

LayerFiles WithSnapshots::extracted(const std::filesystem::path& image) {
  const auto target = image.string() + ".extracted";
  auto checked =
      run(platform::process::output(platform::process::Command({"fsck.erofs", "--extract=" + target, image.string()}),
                                    platform::testing::kCommandOutputMaxBytes));
  if (!checked || !checked->status.success()) {
    ADD_FAILURE() << "fsck.erofs failed: " << (checked ? checked->err : checked.error().to_string());
    return {};
  }
  auto files = files_below(target);
  // Removed so that the same image can be extracted again into an empty place.
  std::filesystem::remove_all(target);
  return files;
}

}  // namespace kelvo::shim::host_image::testing
