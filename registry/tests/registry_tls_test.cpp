// The registry client over real https: a docker-registry serving TLS with a
// certificate of the test's own root, which the host's roots hold through
// SSL_CERT_FILE, and the token handshake through lighttpd's TLS in front of
// the token-checking stand-in. Nothing binds the client to a loopback
// stand-in here.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/bindings/digest.hpp"
#include "fakes/registry_front/testing/front_process.hpp"
#include "platform/http/testing/peer_process.hpp"
#include "platform/http/testing/test_pki.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/private_registry.hpp"
#include "platform/testing/run.hpp"
#include "registry/manifest.hpp"
#include "registry/registry_client.hpp"
#include "shared-types/base64.hpp"

namespace kelvo::registry_client_tests {
namespace {

namespace fs = std::filesystem;
using platform::testing::PrivateRegistry;
using ::testing::HasSubstr;

// Used both inside the manifest and as the type it is pushed under, so the two cannot disagree.
constexpr std::string_view kOciManifestType = "application/vnd.oci.image.manifest.v1+json";
// The manifest takes its sizes from these constants, so the declared sizes follow the blobs if the
// text changes.
constexpr std::string_view kConfig =
    R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
constexpr std::string_view kLayer = "layer bytes over tls";

// The token-checking stand-in before the suite's plain registry, behind
// lighttpd's TLS at `host`; its storage host (which checks no
// token) behind a TLS front of its own at `second_host`.
struct TlsTokenFront {
  std::string host;         // "127.0.0.1:<port>"
  std::string second_host;  // "127.0.0.1:<another port>"
  // Optional because the struct first exists with only the host names, which the script needs
  // before the process can be started.
  std::optional<fakes::registry_front::testing::RegistryFrontProcess> front;
  // Declared after front, so these are destroyed first and the TLS ends go away before the process
  // they forward to.
  std::vector<std::unique_ptr<platform::http::testing::PeerProcess>> tls;

  // Picks out the requests that arrived at one listener, "front" or "second", keeping their order.
  // The front must have been started, since the optional is dereferenced without a check.
  std::vector<nlohmann::json> at(std::string_view listener) const {
    std::vector<nlohmann::json> out;
    for (auto& record : front->requests()) {
      if (record["listener"] == listener) out.push_back(std::move(record));
    }
    return out;
  }
};

// The certificates, both registries and the pushed image are made once for the suite and kept in
// static pointers; the token fronts are started per test, since each needs its own script.
class RegistryTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before anything that can fail, because the teardown dereferences it. If an ASSERT below
    // returns early, the remaining pointers are still null and deleting them does nothing.
    dir_ = new fs::path(platform::testing::make_temp_dir("registry-tls"));
    auto pki = platform::http::testing::make_test_pki(*dir_);
    ASSERT_TRUE(pki) << pki.error().to_string();
    pki_ = new platform::http::testing::TestPki(*pki);
    // Before the first handshake, which reads the host's roots once.
    ::setenv("SSL_CERT_FILE", pki->root.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    // No credentials are required here; only the transport differs from a plain registry.
    auto started = PrivateRegistry::start(std::nullopt, PrivateRegistry::Tls{pki->server, pki->key});
    ASSERT_TRUE(started) << started.error().to_string();
    registry_ = started->release();
    // Both blobs are pushed before the manifest is built, since it quotes the digests they return.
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
    // The same image over plain http, behind the token fronts.
    auto plain = PrivateRegistry::start();
    ASSERT_TRUE(plain) << plain.error().to_string();
    plain_ = plain->release();
    // Digests depend only on content, so pushing the same bytes here lets the manifest made for
    // the first registry be reused unchanged.
    for (const auto blob : {kConfig, kLayer}) push(plain_->push_blob("app", blob));
    push(plain_->push_manifest("app", "v1", kOciManifestType, *manifest_));
  }

  // The registries go before the directory is removed, because the TLS one was started with
  // certificate files made there.
  static void TearDownTestSuite() {
    delete plain_;
    delete registry_;
    fs::remove_all(*dir_);
    delete manifest_;
    delete pki_;
    delete layer_digest_;
    delete config_digest_;
    delete dir_;
  }

  // A failed push is recorded as a test failure and yields an empty string, so the suite setup
  // goes on instead of reading a value that is not there. It is static because SetUpTestSuite
  // calls it without a fixture object.
  static std::string push(platform::Result<std::string> pushed) {
    EXPECT_TRUE(pushed) << pushed.error().to_string();
    return pushed ? *pushed : std::string();
  }

  // The front with the script `script` makes of the two hosts; the realm is
  // https://<host>/token.
  TlsTokenFront start_front(const std::function<nlohmann::json(const TlsTokenFront&)>& script) {
    TlsTokenFront made;
    // The public ports are chosen before any process runs: the realm and redirect targets contain
    // them, and those must be in the script when the front starts.
    std::uint16_t ports[2];
    for (auto& port : ports) {
      auto picked = platform::http::testing::free_loopback_port();
      // This function returns a value, and gtest's ASSERT macros work only in functions returning
      // void, so failures are thrown instead.
      if (!picked) throw std::runtime_error(picked.error().to_string());
      port = *picked;
    }
    made.host = fmt::format("127.0.0.1:{}", ports[0]);
    made.second_host = fmt::format("127.0.0.1:{}", ports[1]);
    // The script sees only the two host names; front and tls are still empty at this point.
    auto full_script = script(made);
    // Set after the script has run, so it replaces any realm the script gave and always points at
    // the https side of the front.
    full_script["realm"] = fmt::format("https://{}/token", made.host);
    // The port in the name keeps the directories apart when one test starts several fronts.
    const auto front_dir = *dir_ / fmt::format("front-{}", ports[0]);
    fs::create_directories(front_dir);
    made.front.emplace(fakes::registry_front::testing::RegistryFrontProcess::start(
        io, front_dir, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), plain_->port()),
        full_script.dump()));
    // Pairs each plain listener of the front process with the public port its TLS end will serve,
    // in the same order as host and second_host.
    const std::pair<boost::asio::ip::tcp::endpoint, std::uint16_t> fronts[] = {{made.front->front(), ports[0]},
                                                                               {made.front->second(), ports[1]}};
    for (const auto& [backend, port] : fronts) {
      // The TLS ends present the same server certificate as the https registry, so the one root in
      // SSL_CERT_FILE covers them too.
      auto tls = platform::http::testing::start_lighttpd_tls(
          {pki_->server, pki_->key, backend.port(), std::nullopt, true, port, backend.address().to_string()});
      if (!tls) throw std::runtime_error(tls.error().to_string());
      made.tls.push_back(std::move(*tls));
    }
    return made;
  }

  // The fetch finishes inside run, so the pointer to auth and the temporary reference string stay
  // valid for as long as it needs them.
  std::expected<registry::FetchedManifest, registry::RegistryError> pull(const TlsTokenFront& front,
                                                                         const runtime::v1::AuthConfig& auth) {
    return platform::testing::run(io, registry::fetch_pull_manifest(front.host + "/app:v1", &auth));
  }

  boost::asio::io_context io;
  static inline fs::path* dir_ = nullptr;
  static inline platform::http::testing::TestPki* pki_ = nullptr;
  static inline PrivateRegistry* registry_ = nullptr;
  static inline PrivateRegistry* plain_ = nullptr;
  static inline std::string* config_digest_ = nullptr;
  static inline std::string* layer_digest_ = nullptr;
  static inline std::string* manifest_ = nullptr;
};

TEST_F(RegistryTls, FetchesTheManifestAndABlobOverHttps) {
  // No credentials and no special client setup: the handshake succeeds only because the test root
  // is among the host's roots.
  const auto fetched =
      platform::testing::run(io, registry::fetch_pull_manifest(registry_->host() + "/app:v1", nullptr));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->bytes, *manifest_);
  EXPECT_EQ(fetched->config_digest, *config_digest_);

  // The second half uses the client directly, since fetch_pull_manifest returns the manifest but
  // not the layer's bytes.
  auto client = registry::RegistryClient::create(registry_->host() + "/app:v1", nullptr);
  ASSERT_TRUE(client) << client.error().to_string();
  const auto blob =
      platform::testing::run(io, client->get_verified(nullptr, client->blob_url(*layer_digest_), "*/*", 1024));
  ASSERT_TRUE(blob) << blob.error().to_string();
  EXPECT_EQ(blob->body, kLayer);
}

// Checks that each credential goes only where it belongs: username and password to the realm, the
// token obtained there to the registry.
TEST_F(RegistryTls, TheRealmOnHttpsTakesTheBasicCredentialsAndTheRegistryTheBearerToken) {
  const auto front = start_front([](const TlsTokenFront&) {
    return nlohmann::json{{"users", {{"puller", "pw-over-tls"}}}};
  });
  runtime::v1::AuthConfig auth;
  auth.set_username("puller");
  auth.set_password("pw-over-tls");
  const auto fetched = pull(front, auth);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->bytes, *manifest_);
  const auto records = front.at("front");
  // The three requests are the manifest without credentials, the token exchange, and the manifest
  // again with the token.
  ASSERT_EQ(records.size(), 3u) << nlohmann::json(records).dump();
  EXPECT_TRUE(records[0]["authorization"].is_null());
  // The scope is repository:app:pull with its colons percent-encoded, so it asks for read access
  // to this one repository.
  EXPECT_EQ(records[1]["target"], "/token?service=registry-front&scope=repository%3Aapp%3Apull");
  EXPECT_EQ(records[1]["authorization"], "Basic " + shared_types::encode_base64("puller:pw-over-tls"));
  EXPECT_EQ(records[2]["authorization"], "Bearer front-token-1");
}

// A credential may follow a redirect within the same origin but must be dropped when the redirect
// leaves it.
TEST_F(RegistryTls, ARedirectToAnotherOriginLeavesTheCredentialBehind) {
  runtime::v1::AuthConfig auth;
  auth.set_registry_token("regtok-over-tls");
  struct Case {
    std::string name;
    bool same_origin;
  };
  for (const auto& c : {Case{"to the storage host", false}, Case{"to the same origin", true}}) {
    SCOPED_TRACE(c.name);
    const auto front = start_front([&](const TlsTokenFront& made) {
      const auto location = fmt::format("https://{}/v2/app/manifests/v1", c.same_origin ? made.host : made.second_host);
      // The fault applies once. In the same-origin case the redirect leads back to the same path,
      // and with the fault used up the second request gets the manifest instead of another
      // redirect.
      return nlohmann::json{
          {"faults",
           {{"/v2/app/manifests/v1", {{"status", 307}, {"headers", {{"Location", location}}}, {"times", 1}}}}}};
    });
    const auto fetched = pull(front, auth);
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->bytes, *manifest_);
    const auto first = front.at("front");
    ASSERT_FALSE(first.empty());
    // Unlike a username and password, a registry token is sent with the very first request,
    // without waiting to be asked.
    EXPECT_EQ(first[0]["authorization"], "Bearer regtok-over-tls");
    // Within the same origin the followed request is the second one at the front; otherwise it is
    // the first one at the storage host. at() throws if that request never arrived.
    const auto followed = c.same_origin ? first.at(1) : front.at("second").at(0);
    // A default-constructed json is null, which is how the front records a request without an
    // Authorization header.
    EXPECT_EQ(followed["authorization"], c.same_origin ? nlohmann::json("Bearer regtok-over-tls") : nlohmann::json());
  }
}

}  // namespace
}  // namespace kelvo::registry_client_tests
