#include "registry/registry_client.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/connector.hpp"
#include "platform/testing/oci_archive.hpp"
#include "platform/testing/private_registry.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::registry_client_tests {
namespace {

namespace http = platform::http;
using platform::testing::PrivateRegistry;
using registry::RegistryError;
using ::testing::HasSubstr;
using ::testing::Not;

// Every request written, as its bytes went out.
using RequestLog = std::shared_ptr<std::vector<std::string>>;

class RecordingStream final : public http::Stream {
 public:
  RecordingStream(std::unique_ptr<http::Stream> inner, RequestLog log) : inner_(std::move(inner)), log_(log) {}

  platform::Awaitable<platform::Result<std::size_t>> read_some(std::span<char> into) override {
    return inner_->read_some(into);
  }
  platform::Awaitable<platform::Result<void>> write_all(std::string_view bytes) override {
    log_->emplace_back(bytes);
    return inner_->write_all(bytes);
  }
  bool quiet() override { return inner_->quiet(); }

 private:
  std::unique_ptr<http::Stream> inner_;
  RequestLog log_;
};

// Plain TCP for https URLs too, so that the loopback peer sees the URLs the
// client builds; each request is kept.
class LoopbackConnector final : public http::Connector {
 public:
  explicit LoopbackConnector(RequestLog log) : log_(std::move(log)) {}

  platform::Awaitable<platform::Result<std::unique_ptr<http::Stream>>> connect(const http::Origin& origin) override {
    auto stream = co_await tcp_->connect(origin);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return std::make_unique<RecordingStream>(std::move(*stream), log_);
  }

 private:
  std::shared_ptr<http::Connector> tcp_ = http::tcp_connector();
  RequestLog log_;
};

constexpr std::uint64_t kTestBodyCap = 1 << 20;

struct Fetched {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> authorization;
};

platform::Awaitable<std::expected<Fetched, RegistryError>> fetch(registry::RegistryClient& client, std::string url,
                                                                 std::string_view accept) {
  auto sent = co_await client.send_authorized(std::move(url), accept,
                                              client.authorization() ? &*client.authorization() : nullptr);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto body = co_await registry::read_body_capped(sent->response, kTestBodyCap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return Fetched{sent->response.status(), std::move(*body),
                    sent->authorization ? std::optional(sent->authorization->header_value()) : std::nullopt};
}

class RegistryClient : public ::testing::Test {
 protected:
  std::expected<registry::RegistryClient, RegistryError> client_for(const std::string& reference,
                                                                    const runtime::v1::AuthConfig* auth = nullptr) {
    auto connector = std::make_shared<LoopbackConnector>(requests);
    return registry::RegistryClient::create(reference, auth, platform::async::real_clock(),
                                            http::Connectors(connector, connector));
  }

  std::expected<Fetched, RegistryError> get(registry::RegistryClient& client, std::string url) {
    return platform::testing::run(io, fetch(client, std::move(url), platform::testing::kOciManifest));
  }

  // Pushes a manifest with an empty config under demo/app:v1; returns its digest and text.
  std::pair<std::string, std::string> push_image(PrivateRegistry& peer) {
    const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
    auto config_digest = peer.push_blob("demo/app", config);
    EXPECT_TRUE(config_digest) << config_digest.error().to_string();
    const std::string manifest = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[]}})",
        platform::testing::kOciManifest, config_digest.value_or(""), config.size());
    auto digest = peer.push_manifest("demo/app", "v1", platform::testing::kOciManifest, manifest);
    EXPECT_TRUE(digest) << digest.error().to_string() << "\n" << peer.log();
    return {digest.value_or(""), manifest};
  }

  boost::asio::io_context io;
  RequestLog requests = std::make_shared<std::vector<std::string>>();
};

TEST_F(RegistryClient, ReadsAManifestByTagAndByDigestWithoutCredentials) {
  auto registry = PrivateRegistry::start();
  ASSERT_TRUE(registry) << registry.error().to_string();
  const auto [digest, manifest] = push_image(**registry);

  auto client = client_for((*registry)->host() + "/demo/app:v1");
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->host(), (*registry)->host());
  for (const std::string& reference : {std::string("v1"), digest}) {
    auto fetched = get(*client, client->manifest_url(reference));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->status, 200u);
    EXPECT_EQ(fetched->body, manifest);
    EXPECT_EQ(fetched->authorization, std::nullopt);
  }
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_THAT(requests->front(), HasSubstr(fmt::format("GET /v2/demo/app/manifests/v1 HTTP/1.1\r\n")));
  EXPECT_THAT(requests->front(), HasSubstr(fmt::format("Accept: {}\r\n", platform::testing::kOciManifest)));
}

TEST_F(RegistryClient, HoldsBasicCredentialsBackUntilTheRegistryAsksOnce) {
  auto registry = PrivateRegistry::start(PrivateRegistry::Credentials{"puller", "s3cret pass"});
  ASSERT_TRUE(registry) << registry.error().to_string();
  const auto [digest, manifest] = push_image(**registry);
  const std::string basic = *(*registry)->basic_authorization();

  runtime::v1::AuthConfig auth;
  auth.set_username("puller");
  auth.set_password("s3cret pass");
  auto client = client_for((*registry)->host() + "/demo/app:v1", &auth);
  ASSERT_TRUE(client) << client.error().to_string();
  requests->clear();
  auto fetched = get(*client, client->manifest_url("v1"));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->body, manifest);
  EXPECT_EQ(fetched->authorization, basic);
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_THAT((*requests)[0], Not(HasSubstr("Authorization")));
  EXPECT_THAT((*requests)[1], HasSubstr(fmt::format("Authorization: {}\r\n", basic)));
}

TEST_F(RegistryClient, AWrongPasswordIsStatus401) {
  auto registry = PrivateRegistry::start(PrivateRegistry::Credentials{"puller", "s3cret pass"});
  ASSERT_TRUE(registry) << registry.error().to_string();
  push_image(**registry);

  runtime::v1::AuthConfig auth;
  auth.set_username("puller");
  auth.set_password("wrong");
  auto client = client_for((*registry)->host() + "/demo/app:v1", &auth);
  ASSERT_TRUE(client) << client.error().to_string();
  requests->clear();
  const std::string url = client->manifest_url("v1");
  auto fetched = get(*client, url);
  ASSERT_FALSE(fetched);
  const auto* status = std::get_if<RegistryError::Status>(&fetched.error().value);
  ASSERT_NE(status, nullptr) << fetched.error().to_string();
  EXPECT_EQ(status->status, 401);
  EXPECT_EQ(status->url, url);
  EXPECT_EQ(requests->size(), 2u);
}

}  // namespace
}  // namespace kelvo::registry_client_tests
