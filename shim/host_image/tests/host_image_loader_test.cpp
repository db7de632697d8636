// The image loader against a private containerd holding images imported with
// `ctr images import --platform linux/arm64`: the road each image takes and
// the loader's failures.
#include "shim/host_image/host_image_loader.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "annotations/keys.hpp"
#include "containerd/image_digest.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"
#include "shim/host_image/tests/load_image_fixture.hpp"

namespace kelvo::shim::host_image::testing {
namespace {

using nlohmann::json;

TEST_F(LoadImage, EncryptedLayersArePreparedByTheGuestEvenInAnOrdinarySandbox) {
  import("sealed", {"arm64"}, kEncryptedLayer, false);
  run_with_pool();
  const auto loaded = load("kelvo.test/sealed:1");
  ASSERT_TRUE(loaded) << loaded.error().text;
  const auto prepared = agent_calls("PrepareImage");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0]["request"]["field_3"], *loaded);
  EXPECT_EQ(prepared[0]["request"]["field_1"], "kelvo.test/sealed:1");
  EXPECT_TRUE(agent_calls("MountHostImage").empty());
}

TEST_F(LoadImage, FailuresNameTheirCause) {
  import("app", {"arm64"});
  import("amd64-only", {"amd64"}, platform::testing::kOciLayerTar, false);
  import("sealed", {"arm64"}, kEncryptedLayer, false);
  run_with_pool();

  // The placeholder of an encrypted pull whose authentic manifest was altered in the store.
  const std::string original = put_blob(R"({"schemaVersion":2,"config":{},"layers":[]})");
  const auto synthetic = image_record("kelvo.test/sealed:1").target().digest();
  const auto labelled = peer_->containerd->ctr({"-n", "k8s.io", "images", "label", "kelvo.test/sealed:1",
                                                annotations::annotation_key("original-manifest") + "=" + original,
                                                annotations::annotation_key("synthetic-manifest") + "=" + synthetic});
  ASSERT_TRUE(labelled && labelled->status.success());
  std::string altered = *platform::fs::read_file(blob_file(original), platform::testing::kFileMaxBytes);
  altered[2] = 'S';
  std::ofstream(blob_file(original), std::ios::binary | std::ios::trunc) << altered;

  // A manifest stated above the document cap, which is never read.
  const std::string unstored = containerd::sha256_digest("never stored");
  create_image_record("kelvo.test/huge:1", unstored, 4393217);
  // Configurations are held to the same cap: one stated above it, and one stated small that is not.
  const auto image_with_config = [&](const std::string& name, const std::string& config, std::uint64_t size) {
    const json manifest = {
        {"schemaVersion", 2},
        {"mediaType", platform::testing::kOciManifest},
        {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", config}, {"size", size}}},
        {"layers", json::array()}};
    const std::string text = manifest.dump();
    create_image_record(name, put_blob(text), text.size());
  };
  image_with_config("kelvo.test/big-config:1", unstored, 4393217);
  const std::string oversized = put_blob(std::string(4393217, ' '));
  image_with_config("kelvo.test/understated-config:1", oversized, 2);

  const std::string image_id = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string reference;
    std::function<void()> before;
    ImageLoadError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {image_id, [] {}, ImageLoadError::Kind::Resolve,
       "resolve image: image reference \"" + image_id +
           "\" is an image ID, which names no repository; reference the image by repository, for example "
           "repo@sha256:<manifest digest>"},
      {"kelvo.test/amd64-only:1", [] {}, ImageLoadError::Kind::Resolve,
       "resolve image: no linux/arm64 platform in index"},
      {"kelvo.test/absent:1", [] {}, ImageLoadError::Kind::Resolve, "resolve image: image not found"},
      {"not a reference", [] {}, ImageLoadError::Kind::Resolve,
       "resolve image: invalid image reference: \"not a reference\": invalid reference format"},
      {"kelvo.test/sealed:1", [] {}, ImageLoadError::Kind::Resolve,
       "resolve image: read authentic encrypted image manifest: digest mismatch: expected " + original + ", got " +
           containerd::sha256_digest(altered)},
      {"kelvo.test/huge:1", [] {}, ImageLoadError::Kind::Resolve,
       "resolve image: " + unstored + " states 4393217 bytes, above the 4393216-byte document cap"},
      {"kelvo.test/big-config:1", [] {}, ImageLoadError::Kind::Other,
       "resolve host snapshot: " + unstored + " states 4393217 bytes, above the 4393216-byte document cap"},
      {"kelvo.test/understated-config:1", [] {}, ImageLoadError::Kind::Other,
       "resolve host snapshot: content " + oversized + " exceeds the 4393216-byte cap"},
      {"kelvo.test/app:1", [&] { set_state(sandbox::Stopped{}); }, ImageLoadError::Kind::Other, "sandbox stopped"},
  };
  for (const auto& c : cases) {
    c.before();
    const auto refused = load(c.reference);
    ASSERT_FALSE(refused) << c.reference;
    EXPECT_EQ(refused.error().kind, c.kind) << c.reference;
    EXPECT_EQ(refused.error().text, c.text);
  }
  EXPECT_TRUE(agent_records().empty());
}

}  // namespace
}  // namespace kelvo::shim::host_image::testing
