/*
 * These tests run the registry client against a private registry process and check both the
 * fetched result and the traffic it took to get it. The fixture builds clients that write to a
 * shared Traffic record, so a test can count requests and inspect their headers after a fetch. A
 * typical test starts the registry, pushes an image, creates a client for its reference and
 * fetches the manifest URL. The last test needs no registry, because its input must be refused
 * before anything is sent.
 */
#include "registry/registry_client.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/oci_archive.hpp"
#include "platform/testing/private_registry.hpp"
#include "platform/testing/run.hpp"
#include "registry/tests/loopback_client.hpp"

namespace kelvo::registry_client_tests {
namespace {

namespace http = platform::http;
using platform::testing::PrivateRegistry;
using registry::RegistryError;
using ::testing::HasSubstr;
using ::testing::Not;

class RegistryClient : public ::testing::Test {
 protected:
  // The traffic record is shared with the client, so what it sends stays readable from the test
  // afterwards. A null auth means the client has no credentials.
  std::expected<registry::RegistryClient, RegistryError> client_for(const std::string& reference,
                                                                    const runtime::v1::AuthConfig* auth = nullptr) {
    return loopback_client(reference, auth, traffic);
  }

  // Drives the fetch on the fixture's io_context and hands back its outcome, so the tests can stay
  // ordinary sequential code.
  std::expected<Fetched, RegistryError> get(registry::RegistryClient& client, std::string url) {
    return platform::testing::run(io, fetch(client, std::move(url), platform::testing::kOciManifest));
  }

  // Pushes a manifest with an empty config under demo/app:v1; returns its digest and text.
  std::pair<std::string, std::string> push_image(PrivateRegistry& peer) {
    // The list of diff_ids is empty to agree with the manifest below, which has no layers.
    const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
    // The config goes first because the manifest must quote the digest that this push returns.
    auto config_digest = peer.push_blob("demo/app", config);
    EXPECT_TRUE(config_digest) << config_digest.error().to_string();
    // Doubled braces are fmt's escape for literal ones; the three single pairs take the media
    // type, the config digest and the config's size in bytes.
    const std::string manifest = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[]}})",
        platform::testing::kOciManifest, config_digest.value_or(""), config.size());
    auto digest = peer.push_manifest("demo/app", "v1", platform::testing::kOciManifest, manifest);
    EXPECT_TRUE(digest) << digest.error().to_string() << "\n" << peer.log();
    // After a failed push the EXPECT has already recorded the error, and value_or keeps this line
    // from reading a value that does not exist.
    return {digest.value_or(""), manifest};
  }

  boost::asio::io_context io;
  std::shared_ptr<Traffic> traffic = std::make_shared<Traffic>();
};

TEST_F(RegistryClient, ReadsAManifestByTagAndByDigestWithoutCredentials) {
  auto registry = PrivateRegistry::start();
  ASSERT_TRUE(registry) << registry.error().to_string();
  const auto [digest, manifest] = push_image(**registry);

  auto client = client_for((*registry)->host() + "/demo/app:v1");
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->host(), (*registry)->host());
  // The tag and the digest name the same manifest, so both fetches must return the pushed text
  // byte for byte.
  for (const std::string& reference : {std::string("v1"), digest}) {
    auto fetched = get(*client, client->manifest_url(reference));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->status, 200u);
    EXPECT_EQ(fetched->body, manifest);
    EXPECT_EQ(fetched->authorization, std::nullopt);
  }
  // One request per fetch: a registry that asks for no credentials causes no second round.
  ASSERT_EQ(traffic->requests.size(), 2u);
  EXPECT_THAT(traffic->requests.front(), HasSubstr(fmt::format("GET /v2/demo/app/manifests/v1 HTTP/1.1\r\n")));
  EXPECT_THAT(traffic->requests.front(), HasSubstr(fmt::format("Accept: {}\r\n", platform::testing::kOciManifest)));
}

// Username and password are not offered up front. The first request goes out bare, the registry
// asks for credentials, and the second request carries them.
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
  // Clearing here makes the counts below cover the fetch alone, whatever was recorded before.
  traffic->requests.clear();
  auto fetched = get(*client, client->manifest_url("v1"));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->body, manifest);
  // The result reports the header value that the registry finally accepted.
  EXPECT_EQ(fetched->authorization, basic);
  ASSERT_EQ(traffic->requests.size(), 2u);
  EXPECT_THAT(traffic->requests[0], Not(HasSubstr("Authorization")));
  EXPECT_THAT(traffic->requests[1], HasSubstr(fmt::format("Authorization: {}\r\n", basic)));
}

// A refused password must end the exchange. The two requests are the bare one and the one with
// credentials; a third would mean that the client keeps retrying a login that has already failed.
TEST_F(RegistryClient, AWrongPasswordIsStatus401) {
  auto registry = PrivateRegistry::start(PrivateRegistry::Credentials{"puller", "s3cret pass"});
  ASSERT_TRUE(registry) << registry.error().to_string();
  push_image(**registry);

  runtime::v1::AuthConfig auth;
  auth.set_username("puller");
  auth.set_password("wrong");
  auto client = client_for((*registry)->host() + "/demo/app:v1", &auth);
  ASSERT_TRUE(client) << client.error().to_string();
  traffic->requests.clear();
  // Kept in a variable because the error must name exactly the URL that was asked for.
  const std::string url = client->manifest_url("v1");
  auto fetched = get(*client, url);
  ASSERT_FALSE(fetched);
  const auto* status = std::get_if<RegistryError::Status>(&fetched.error().value);
  ASSERT_NE(status, nullptr) << fetched.error().to_string();
  EXPECT_EQ(status->status, 401);
  EXPECT_EQ(status->url, url);
  EXPECT_EQ(traffic->requests.size(), 2u);
}

TEST_F(RegistryClient, RefusesBadInputBeforeAnyRequest) {
  // A reference that does not parse names itself quoted, so a line break stays out of the log.
  auto invalid = client_for("Bad Name\nforged:v1");
  // The expected text is a raw string, so its \n is a backslash and a letter: the message must
  // show the escape and not the line break itself.
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), R"(invalid image reference: "Bad Name\nforged:v1": invalid reference format)");

  // A credential that would split the header goes nowhere and is not shown.
  runtime::v1::AuthConfig auth;
  auth.set_registry_token("tok\r\nX-Forged: 1");
  // Creating the client succeeds even with this token; the refusal comes at the fetch, when the
  // header would be built. No registry is started for this address, and the empty connection list
  // at the end shows that none was needed.
  auto client = client_for("127.0.0.1:9/demo/app:v1", &auth);
  ASSERT_TRUE(client) << client.error().to_string();
  auto fetched = get(*client, client->manifest_url("v1"));
  ASSERT_FALSE(fetched);
  ASSERT_TRUE(std::holds_alternative<RegistryError::Http>(fetched.error().value)) << fetched.error().to_string();
  EXPECT_THAT(fetched.error().to_string(), HasSubstr("header Authorization holds a control character"));
  // The message may name the header but must not repeat any of the credential.
  EXPECT_THAT(fetched.error().to_string(), Not(HasSubstr("tok")));
  EXPECT_TRUE(traffic->connections.empty());
}

}  // namespace
}  // namespace kelvo::registry_client_tests
