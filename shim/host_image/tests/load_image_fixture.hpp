// The image loader against a private containerd holding images imported with
// `ctr images import --platform linux/arm64`, under references the test
// registry's table parses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "containerd/detail/unary.hpp"
#include "containerd/images.hpp"
#include "containerd/services/images/v1/images.grpc.pb.h"
#include "platform/fs/files.hpp"
#include "platform/testing/oci_archive.hpp"
#include "registry/tests/table_parser.hpp"
#include "shim/host_image/host_image_loader.hpp"
#include "shim/host_image/tests/sandbox_fixture.hpp"
#include "shim/host_image/tests/snapshot_fixture.hpp"

namespace kelvo::shim::host_image::testing {

namespace images = ::containerd::services::images::v1;
using Row = registry::testing::TableParser::Row;

inline constexpr std::string_view kPodUid = "0123456789abcdef0123";
inline constexpr const char* kEncryptedLayer = "application/vnd.oci.image.layer.v1.tar+gzip+encrypted";

// A repository of the test registry, parsed to itself with tag "1".
inline std::pair<std::string, Row> known(const std::string& repository) {
  return {"kelvo.test/" + repository + ":1", registry::ImageReference{"kelvo.test", repository, "1", std::nullopt}};
}

class LoadImage : public WithRunningSandbox {
 protected:
  void SetUp() override {
    WithRunningSandbox::SetUp();
    std::filesystem::create_directories(drive_pool_->images_dir());  // as the VM's launch makes it
    reference_parser_ = std::make_shared<registry::testing::TableParser>(
        std::map<std::string, Row>{known("app"), known("amd64-only"), known("sealed"), known("huge"), known("absent"),
                                   known("proxy"), known("big-config"), known("understated-config")});
    host_.holds("/proc/self/mountinfo", "22 1 0:21 / / rw,relatime - tmpfs tmpfs rw\n");
  }

  // Imports a one-layer image index of `architectures` as kelvo.test/<repository>:1 into k8s.io.
  void import(const std::string& repository, const std::vector<std::string>& architectures,
              std::string_view layer_media_type = platform::testing::kOciLayerTar, bool unpack = true) {
    const std::filesystem::path work = host_.paths()("/archives/" + repository);
    const std::filesystem::path files = work / "files";
    std::filesystem::create_directories(files);
    ASSERT_TRUE(platform::fs::write_file(files / "hello", "from " + repository));
    const auto archive = platform::testing::write_oci_index_archive(
        work, "kelvo.test/" + repository + ":1", "1", platform::testing::tar_of(files), R"({"Cmd":["/hello"]})",
        architectures, layer_media_type);
    std::vector<std::string> args{"-n", "k8s.io", "images", "import", "--platform", "linux/arm64"};
    if (!unpack) args.push_back("--no-unpack");
    args.push_back(archive.string());
    const auto imported = peer_->containerd->ctr(args);
    ASSERT_TRUE(imported && imported->status.success()) << (imported ? imported->err : imported.error().to_string());
  }

  std::expected<std::string, ImageLoadError> load(const std::string& reference) {
    ImageLoadRequest request({}, reference, std::string(kPodUid), "k8s.io", "");
    return run(loader_->load_image(load_context(), std::move(request)));
  }

  images::Image image_record(const std::string& name) {
    auto got = run(containerd::get_image(connection(), "k8s.io", name));
    if (!got) throw std::runtime_error(got.error().to_string());
    return *got;
  }

  // containerd's file of the blob `digest`, which it does not check again when read.
  std::filesystem::path blob_file(const std::string& digest) const {
    return peer_->containerd->dir() / "root/io.containerd.content.v1.content/blobs/sha256" / digest.substr(7);
  }

  // An image record whose target is stated to be `size` bytes.
  void create_image_record(const std::string& name, const std::string& digest, std::uint64_t size) {
    const auto stub = images::Images::NewStub(connection().channel());
    images::CreateImageRequest request;
    request.mutable_image()->set_name(name);
    auto* target = request.mutable_image()->mutable_target();
    target->set_media_type(std::string(platform::testing::kOciManifest));
    target->set_digest(digest);
    target->set_size(static_cast<std::int64_t>(size));
    auto invoke = [&stub](auto& context, const auto& request, auto& response, auto done) {
      stub->async()->Create(&context, &request, &response, std::move(done));
    };
    const auto created = run(
        containerd::detail::unary<images::CreateImageResponse>(connection(), "k8s.io", std::nullopt, request, invoke));
    ASSERT_TRUE(created) << created.error().to_string();
  }

  platform::async::BlockingPool blocking_{2};
  std::shared_ptr<HostImageLoader> loader_ =
      std::make_shared<HostImageLoader>(host_.paths(), test_mkfs_settings(), blocking_);
};

}  // namespace kelvo::shim::host_image::testing
