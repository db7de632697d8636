// The mount-target listing over real HTTPS: in a network namespace of the
// program's own, the service's regional name resolves (through the test's
// hosts file) to 127.0.0.1, where lighttpd terminates TLS on port 443 with a
// certificate of the test's root, which the host's roots hold through
// SSL_CERT_FILE. Behind it a scripted stand-in plays the file-system service;
// the node's credentials come from the instance-metadata stand-in. Everything
// else is the program's own: the node's lookup, the SDK and its TLS client.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <gmock/gmock.h>

#include "fakes/instance_metadata/testing/metadata_process.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/http/testing/peer_process.hpp"
#include "platform/http/testing/test_pki.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/private_mounts.hpp"
#include "shim/service/task/tests/yrs_volumes_fixture.hpp"
#include "shim/service/volume/mount_target_lookup.hpp"

namespace kelvo::shim::service::task {
namespace {

namespace http_testing = platform::http::testing;
using ::testing::HasSubstr;

constexpr std::string_view kServiceName = "pliantvolume.us-east-1.qizcloud.com";
constexpr std::uint16_t kHttpsPort = 443;

// The network namespace before any thread starts, then a private /var/lib
// for the pods: without the namespace nothing here runs.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto entered = platform::testing::enter_private_network(); !entered) {
      GTEST_SKIP() << "no network namespace of its own: " << entered.error().to_string();
    }
    const auto mounted = platform::testing::enter_private_mounts({"/var/lib"}, "0755");
    ASSERT_TRUE(mounted) << mounted.error().to_string();
  }
};

[[maybe_unused]] auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// The instance's role, as the node's lookup signs with it when no pod
// identity is found.
const nlohmann::json kRoleDocuments = {
    {"/latest/meta-data/xyv/security-credentials/", "node-role"},
    {"/latest/meta-data/xyv/security-credentials/node-role",
     R"({"Code":"Success","AccessKeyId":"ROLE-KEY","SecretAccessKey":"role-secret","Token":"role-token",)"
     R"("Expiration":"2099-01-01T00:00:00Z"})"},
};

// One page: a target in another zone, then one in the node's zone.
constexpr std::string_view kListing =
    R"({"MountTargets": [)"
    R"({"MountTargetId": "fsmt-2", "FileSystemId": "fs-00000003", "SubnetId": "s-2", "LifeCycleState": "available",)"
    R"( "IpAddress": "10.0.2.5", "AvailabilityZoneId": "use1-az2"},)"
    R"({"MountTargetId": "fsmt-1", "FileSystemId": "fs-00000003", "SubnetId": "s-1", "LifeCycleState": "available",)"
    R"( "IpAddress": "10.0.1.5", "AvailabilityZoneId": "use1-az1"}]})";

class YrsHttps : public YrsVolumes {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(platform::testing::make_temp_dir("yrs-https"));
    auto pki = http_testing::make_test_pki(*dir_);
    ASSERT_TRUE(pki) << pki.error().to_string();
    pki_ = new http_testing::TestPki(*pki);
    auto certificate = http_testing::make_server_certificate(*pki_, kServiceName);
    ASSERT_TRUE(certificate) << certificate.error().to_string();
    service_certificate_ = new std::filesystem::path(*certificate);
    // Before the first handshake, which reads the host's roots once.
    ::setenv("SSL_CERT_FILE", pki_->root.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete service_certificate_;
    delete pki_;
    delete dir_;
  }

  YrsHttps() : YrsVolumes(fmt::format("127.0.0.1 {}\n", kServiceName)) {
    std::filesystem::create_directories(metadata_dir_);
    metadata_.emplace(fakes::instance_metadata::testing::MetadataProcess::start(
        io_, metadata_dir_, nlohmann::json{{"documents", kRoleDocuments}}.dump()));
    ::setenv("QIZ_VX9_METADATA_SERVICE_ENDPOINT",
             fmt::format("http://127.0.0.1:{}", metadata_->endpoint().port()).c_str(), 1);
    run_guest("");
    place(std::string(kRegion), std::string(kZone));
    service_->yrs_volumes.mount_target_fallback = volume::node_mount_target_fallback(pool_, clock_);
  }
  ~YrsHttps() override {
    ::unsetenv("QIZ_VX9_METADATA_SERVICE_ENDPOINT");
    front_.reset();
    metadata_.reset();
    std::filesystem::remove_all(metadata_dir_);
  }

  // lighttpd on 127.0.0.1:443 serving `certificate` in front of the service's stand-in.
  void serve_with(const std::filesystem::path& certificate) {
    auto front =
        http_testing::start_lighttpd_tls({certificate, pki_->key, stand_in_.port(), std::nullopt, true, kHttpsPort});
    ASSERT_TRUE(front) << front.error().to_string();
    front_ = std::move(*front);
  }

  // Creates a container with file system 3's volume, which its driver gave no address for.
  void create_with_listed_volume() {
    const auto created = create("c1", {{"/data3", "fs-00000003", false, ""}});
    ASSERT_TRUE(created) << created.error().to_string();
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline http_testing::TestPki* pki_ = nullptr;
  static inline std::filesystem::path* service_certificate_ = nullptr;

  const std::string zonal3_ = "use1-az1.fs-00000003.yrs.us-east-1.qizcloud.com";
  const std::filesystem::path metadata_dir_ = host_.paths()("/metadata");
  std::optional<fakes::instance_metadata::testing::MetadataProcess> metadata_;
  http_testing::LoopbackServer stand_in_{io_, clock_};
  std::unique_ptr<http_testing::PeerProcess> front_;
};

TEST_F(YrsHttps, TheListingOverHttpsGivesTheZonesTargetToTheGuest) {
  serve_with(*service_certificate_);
  stand_in_.reply(http_testing::LoopbackServer::ok(kListing));
  create_with_listed_volume();

  EXPECT_TRUE(logs_.contains("AZ-scoped mount target " + zonal3_ +
                             " did not resolve (failed to lookup address information: Name or service not known); "
                             "recovered via yrs:DescribeMountTargets -> 10.0.1.5"))
      << front_->output();
  const auto received = stand_in_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.front().target, "/2015-02-01/mount-targets?FileSystemId=fs-00000003");
  const std::string authorization(platform::http::find_header(received.front().headers, "authorization").value_or(""));
  EXPECT_THAT(authorization, HasSubstr("Credential=ROLE-KEY/"));
  EXPECT_THAT(authorization, HasSubstr("/us-east-1/pliantvolume/qiz4_request"));
  EXPECT_FALSE(metadata_->requests().empty());
  ASSERT_EQ(setups().size(), 1u);
  EXPECT_EQ(setups().front()["mount_target"], "10.0.1.5");
}

TEST_F(YrsHttps, ACertificateForAnotherNameFailsTheListingAndTheRegionalNameIsTried) {
  serve_with(pki_->server);  // for localhost
  create_with_listed_volume();

  EXPECT_TRUE(logs_.contains("AZ-scoped mount target " + zonal3_ + " did not resolve"));
  const auto lines = logs_.lines();
  const auto gave_up = std::ranges::find_if(lines, [](const auto& line) {
    return line.message.find("yrs:DescribeMountTargets fallback also failed (") != std::string::npos;
  });
  ASSERT_NE(gave_up, lines.end());
  EXPECT_THAT(gave_up->message,
              HasSubstr(fmt::format("connect to {0}: invalid peer certificate: not valid for name {0}", kServiceName)));
  EXPECT_TRUE(logs_.contains(
      "regional DNS fallback fs-00000003.yrs.us-east-1.qizcloud.com -> 192.0.2.3 (parent-AZ mount target)"));
  EXPECT_TRUE(stand_in_.received().empty());
  ASSERT_EQ(setups().size(), 1u);
  EXPECT_EQ(setups().front()["mount_target"], "192.0.2.3");
}

}  // namespace
}  // namespace kelvo::shim::service::task
