#include "cri-proxy/encrypted_pull/tests/registration_fixture.hpp"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "containerd/content_ingest.hpp"
#include "containerd/image_digest.hpp"
#include "containerd/leases.hpp"
#include "containerd/request_metadata.hpp"
#include "containerd/tests/fixture.hpp"
#include "platform/testing/oci_archive.hpp"
#include "registry/layers.hpp"

namespace kelvo::cri_proxy::encrypted_pull::testing {

using Ordered = nlohmann::ordered_json;

RegistrationPeers::Peers* RegistrationPeers::peers_ = nullptr;

void RegistrationPeers::SetUpTestSuite() { set_up_peers(platform::testing::PrivateContainerd::Mode::Plain); }

void RegistrationPeers::set_up_peers(platform::testing::PrivateContainerd::Mode mode) {
  peers_ = new Peers();
  auto peer = containerd::testing::start_containerd(peers_->io, peers_->pool, peers_->recorder.interceptors(), mode);
  ASSERT_TRUE(peer) << peer.error().to_string();
  peers_->containerd = std::move(peer->containerd);
  peers_->connection = std::move(peer->connection);
  auto registry = platform::testing::PrivateRegistry::start();
  ASSERT_TRUE(registry) << registry.error().to_string();
  peers_->registry = std::move(*registry);
}

void RegistrationPeers::TearDownTestSuite() {
  peers_->connection.reset();
  EXPECT_TRUE(platform::testing::settle(peers_->io)) << "work still running on the peers' context";
  delete peers_;
  peers_ = nullptr;
}

std::string RegistrationPeers::ctr(std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", std::string(containerd::kK8sNamespace)});
  auto output = peers_->containerd->ctr(args);
  if (!output) {
    ADD_FAILURE() << output.error().to_string();
    return {};
  }
  EXPECT_TRUE(output->status.success()) << "ctr failed: " << output->err;
  return output->out;
}

PushedImage RegistrationPeers::push_encrypted_image(const std::string& repository, const std::string& seed, int layers,
                                                    bool store_config) {
  const std::vector<std::string> types(static_cast<std::size_t>(layers), std::string(kEncryptedLayer));
  return push_image(repository, seed, types, store_config);
}

PushedImage RegistrationPeers::push_encrypted_index(const std::string& repository, const std::string& seed,
                                                    int layers) {
  const std::vector<std::string> types(static_cast<std::size_t>(layers), std::string(kEncryptedLayer));
  PushedImage arm64 = push_image(repository, seed + "-arm64", types, true, "arm64");
  const PushedImage amd64 = push_image(repository, seed + "-amd64", types, false, "amd64");
  const auto entry = [](const PushedImage& image, std::string_view architecture) {
    return Ordered{{"mediaType", image.fetched->media_type},
                   {"digest", image.fetched->digest},
                   {"size", image.fetched->bytes.size()},
                   {"platform", {{"architecture", std::string(architecture)}, {"os", "linux"}}}};
  };
  const std::string index = Ordered{{"schemaVersion", 2},
                                    {"mediaType", std::string(platform::testing::kOciIndex)},
                                    {"manifests", Ordered::array({entry(arm64, "arm64"), entry(amd64, "amd64")})}}
                                .dump();
  // Over the tag the platform images were pushed under.
  auto pushed = upstream().push_manifest(repository, "1", platform::testing::kOciIndex, index);
  EXPECT_TRUE(pushed) << pushed.error().to_string();
  return arm64;
}

PushedImage RegistrationPeers::push_image(const std::string& repository, const std::string& seed,
                                          const std::vector<std::string>& layer_types, bool store_config,
                                          std::string_view architecture) {
  const auto layers = static_cast<int>(layer_types.size());
  Ordered descriptors = Ordered::array();
  Ordered diff_ids = Ordered::array();
  Ordered history = Ordered::array();
  for (int i = 0; i < layers; ++i) {
    const std::string blob = fmt::format("ciphertext {} of {}", i, seed);
    auto digest = upstream().push_blob(repository, blob);
    EXPECT_TRUE(digest) << digest.error().to_string();
    descriptors.push_back({{"mediaType", layer_types[static_cast<std::size_t>(i)]},
                           {"digest", digest.value_or("")},
                           {"size", blob.size()}});
    diff_ids.push_back(containerd::sha256_digest(fmt::format("plaintext {} of {}", i, seed)));
    history.push_back({{"created_by", fmt::format("step {}", i)}});
  }
  const std::string config = Ordered{
      {"architecture", std::string(architecture)},
      {"os", "linux"},
      {"config", {{"Cmd", {"/" + seed}}}},
      {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}},
      {"history", history}}.dump();
  const std::string config_digest = containerd::sha256_digest(config);
  auto config_pushed = upstream().push_blob(repository, config);
  EXPECT_TRUE(config_pushed) << config_pushed.error().to_string();
  if (store_config) {
    auto written = run(containerd::write_blob(connection(), containerd::testing::kTestLease, config_digest, config));
    EXPECT_TRUE(written) << written.error().to_string();
  }
  auto fetched = std::make_shared<registry::FetchedManifest>();
  fetched->bytes = Ordered{
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config",
       {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", config_digest}, {"size", config.size()}}},
      {"layers",
       descriptors}}.dump();
  fetched->media_type = "application/vnd.oci.image.manifest.v1+json";
  auto pushed = upstream().push_manifest(repository, "1", fetched->media_type, fetched->bytes);
  EXPECT_TRUE(pushed) << pushed.error().to_string();
  fetched->digest = containerd::sha256_digest(fetched->bytes);
  fetched->config_digest = config_digest;
  fetched->config_size = config.size();
  auto facts = registry::deserialize_image_manifest(fetched->bytes);
  EXPECT_TRUE(facts) << facts.error().to_string();
  fetched->layers = facts->layers;
  fetched->layer_encryption = facts->layer_encryption;
  return {fmt::format("{}/{}", upstream().host(), repository), config, std::move(fetched)};
}

void RegistrationPeers::create_lease(const std::string& id) {
  const std::map<std::string, std::string> no_labels;
  auto created = run(containerd::create_lease(connection(), containerd::kK8sNamespace, id, no_labels));
  ASSERT_TRUE(created) << created.error().to_string();
}

}  // namespace kelvo::cri_proxy::encrypted_pull::testing
