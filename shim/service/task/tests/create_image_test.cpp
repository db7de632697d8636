// Create's image step end to end: the image loader over a private
// containerd, the pool drive the guest mounts and the image each container
// is pinned to.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "containerd/image_digest.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"
#include "shared-types/base64.hpp"
#include "shim/host_image/tests/load_image_fixture.hpp"
#include "shim/service/task/service.hpp"

namespace kelvo::shim::service::task {
namespace {

using host_image::ErofsCache;
using host_image::testing::test_mkfs_settings;
using nlohmann::json;
using platform::log::Level;

// The loader's fixture with a task service whose images it loads.
class CreateWithImages : public host_image::testing::LoadImage {
 protected:
  void SetUp() override {
    start_events();  // Create publishes "/tasks/create"
    LoadImage::SetUp();
    auto images = std::make_shared<SandboxImages>(loader_);
    images->reference_parser = reference_parser_;
    service_ = std::make_shared<Service>(ServiceDependencies{shim_, images, &pool_, &clock_});
    service_->host_paths = host_.paths();
  }

  // The shim object's work ends while the service is still there, as the service fixture's does.
  ~CreateWithImages() override { stop(); }

  // A bundle whose container runs the image `reference`.
  api::CreateTaskRequest bundle(const std::string& id, const std::string& reference) {
    json document = {{"ociVersion", "1.1.0"}, {"process", {{"args", {"/hello"}}}}};
    document["annotations"] = {{"io.kubernetes.cri.image-name", reference},
                               {"io.kubernetes.cri.sandbox-uid", std::string(host_image::testing::kPodUid)}};
    host_.holds("/bundles/" + id + "/config.json", document.dump());
    api::CreateTaskRequest request;
    request.set_id(id);
    request.set_bundle(host_.paths()("/bundles/" + id).native());
    return request;
  }

  std::shared_ptr<Service> service_;
};

TEST_F(CreateWithImages, TwoContainersOfOneImageShareOneMountAndAProxyLoadedImageLoadsNothing) {
  import("app", {"amd64", "arm64"});
  run_with_pool();
  const std::string proxy_digest = "sha256:" + std::string(64, 'e');
  (*service_->images->loaded.try_lock())->emplace("kelvo.test/proxy:1", proxy_digest);

  for (const auto& [id, reference] :
       {std::pair{"c1", "kelvo.test/app:1"}, {"c2", "kelvo.test/app:1"}, {"c3", "kelvo.test/proxy:1"}}) {
    const auto created = run(service_->create(platform::ttrpc::RequestContext(), bundle(id, reference)));
    ASSERT_TRUE(created) << id << ": " << created.error().to_string();
  }

  const auto mounts = agent_calls("MountHostImage");
  ASSERT_EQ(mounts.size(), 1u);
  const auto& mount = mounts[0]["request"];
  const std::string manifest_digest = mount["digest"];
  EXPECT_NE(manifest_digest, image_record("kelvo.test/app:1").target().digest());  // the index's entry, not the index
  const auto config = json::parse(*shared_types::decode_base64_strict(mount["second_blob"].get<std::string>()));
  EXPECT_EQ(config["architecture"], "arm64");
  EXPECT_EQ(mount["field_1"], "kelvo.test/app:1");

  std::vector<std::string> pinned;
  for (const auto& call : agent_calls("CreateContainer")) pinned.push_back(call["request"]["image_name"]);
  EXPECT_EQ(pinned, (std::vector<std::string>{"kelvo.test/app@" + manifest_digest, "kelvo.test/app@" + manifest_digest,
                                              "kelvo.test/proxy@" + proxy_digest}));

  const auto chain = containerd::parse_image_configuration(config.dump());
  ASSERT_TRUE(chain);
  const std::string chain_text = chain->to_string();
  EXPECT_TRUE(logged(Level::Info, "load_image_erofs: reusing drive for chain_id=" + chain_text));
  EXPECT_TRUE(logged(Level::Info, "Create: image kelvo.test/proxy:1 already loaded by proxy, skipping"));
  EXPECT_EQ(backend_->take_attaches(),
            (std::vector<std::string>{"image_0 <- " + (pool_dir_ / "images" / (chain_text + ".erofs")).string()}));
  // The guest's drive carries the image the node's cache holds.
  const ErofsCache cache(host_.paths(), test_mkfs_settings(), blocking_);
  const auto guest_copy =
      platform::fs::read_file(copies_dir_ / (chain_text + ".erofs"), platform::testing::kFileMaxBytes);
  const auto cached = platform::fs::read_file(cache.cache_file(*chain), platform::testing::kFileMaxBytes);
  ASSERT_TRUE(guest_copy && cached);
  EXPECT_EQ(*guest_copy, *cached);
  EXPECT_TRUE(agent_calls("PrepareImage").empty());
}

}  // namespace
}  // namespace kelvo::shim::service::task
