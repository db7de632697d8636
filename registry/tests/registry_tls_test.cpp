// The registry client over real https: a docker-registry serving TLS with a
// certificate of the test's own root, which the host's roots hold through
// SSL_CERT_FILE. Nothing binds the client to a loopback stand-in here.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/bindings/digest.hpp"
#include "platform/http/testing/test_pki.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/private_registry.hpp"
#include "platform/testing/run.hpp"
#include "registry/manifest.hpp"
#include "registry/registry_client.hpp"

namespace kelvo::registry_client_tests {
namespace {

namespace fs = std::filesystem;
using platform::testing::PrivateRegistry;
using ::testing::HasSubstr;

constexpr std::string_view kOciManifestType = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kConfig =
    R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
constexpr std::string_view kLayer = "layer bytes over tls";

class RegistryTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(platform::testing::make_temp_dir("registry-tls"));
    auto pki = platform::http::testing::make_test_pki(*dir_);
    ASSERT_TRUE(pki) << pki.error().to_string();
    // Before the first handshake, which reads the host's roots once.
    ::setenv("SSL_CERT_FILE", pki->root.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    auto started = PrivateRegistry::start(std::nullopt, PrivateRegistry::Tls{pki->server, pki->key});
    ASSERT_TRUE(started) << started.error().to_string();
    registry_ = started->release();
    config_digest_ = new std::string(push(registry_->push_blob("app", kConfig)));
    layer_digest_ = new std::string(push(registry_->push_blob("app", kLayer)));
    manifest_ = new std::string(
        nlohmann::json{{"schemaVersion", 2},
                       {"mediaType", kOciManifestType},
                       {"config",
                        {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                         {"digest", *config_digest_},
                         {"size", kConfig.size()}}},
                       {"layers", nlohmann::json::array({{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                                                          {"digest", *layer_digest_},
                                                          {"size", kLayer.size()}}})}}
            .dump());
    push(registry_->push_manifest("app", "v1", kOciManifestType, *manifest_));
  }

  static void TearDownTestSuite() {
    delete registry_;
    fs::remove_all(*dir_);
    delete manifest_;
    delete layer_digest_;
    delete config_digest_;
    delete dir_;
  }

  static std::string push(platform::Result<std::string> pushed) {
    EXPECT_TRUE(pushed) << pushed.error().to_string();
    return pushed ? *pushed : std::string();
  }

  boost::asio::io_context io;
  static inline fs::path* dir_ = nullptr;
  static inline PrivateRegistry* registry_ = nullptr;
  static inline std::string* config_digest_ = nullptr;
  static inline std::string* layer_digest_ = nullptr;
  static inline std::string* manifest_ = nullptr;
};

TEST_F(RegistryTls, FetchesTheManifestAndABlobOverHttps) {
  const auto fetched =
      platform::testing::run(io, registry::fetch_pull_manifest(registry_->host() + "/app:v1", nullptr));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->bytes, *manifest_);
  EXPECT_EQ(fetched->config_digest, *config_digest_);

  auto client = registry::RegistryClient::create(registry_->host() + "/app:v1", nullptr);
  ASSERT_TRUE(client) << client.error().to_string();
  const auto blob =
      platform::testing::run(io, client->get_verified(nullptr, client->blob_url(*layer_digest_), "*/*", 1024));
  ASSERT_TRUE(blob) << blob.error().to_string();
  EXPECT_EQ(blob->body, kLayer);
}

}  // namespace
}  // namespace kelvo::registry_client_tests
