/*
 * Checks how the shim reads the host's metadata, over real loopback HTTP against a separate
 * metadata process. Each test gives that process a JSON script of documents and faults, points a
 * client factory at its endpoint, and runs the coroutine under test to completion on the fixture's
 * io_context. Most look at the map that host_opms_metadata returns; one goes through
 * compose_setup_request to see the DNS resolver derived from the VPC's address block.
 */
#include "shim/sandbox/host_opms_metadata.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/instance_metadata/testing/metadata_client.hpp"
#include "fakes/instance_metadata/testing/metadata_process.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "shim/sandbox/setup_request.hpp"

namespace kelvo::shim::sandbox {
namespace {

using namespace std::chrono_literals;
using fakes::instance_metadata::testing::MetadataProcess;

constexpr std::string_view kMacPath = "/latest/meta-data/mac";
constexpr std::string_view kBlockPath = "/latest/meta-data/network/interfaces/macs/0e:aa:bb:cc:dd:ee/vpc-ipv4-cidr-block";

class HostMetadata : public ::testing::Test {
 protected:
  // The script's "documents" map paths to bodies, and its "faults" change how single paths are
  // answered.
  MetadataProcess serve(const std::string& script) { return MetadataProcess::start(io_, tree_.paths().root(), script); }

  static InstanceMetadataFactory over_http(boost::asio::ip::tcp::endpoint endpoint) {
    return fakes::instance_metadata::testing::metadata_client_of(endpoint);
  }

  std::map<std::string, std::string> fetch(const InstanceMetadataFactory& factory) {
    return platform::testing::run(io_, host_opms_metadata(factory));
  }

  // Composes a whole setup request for an empty pod, with `block` served as the VPC's address
  // block, and returns its resolver. An empty resolver field becomes nullopt, while a failed
  // composition throws, so the two cannot be confused.
  std::optional<std::string> resolver_for(const std::string& block) {
    // The MAC document ends in a newline that kBlockPath lacks, so the block is found only if the
    // value is trimmed before it goes into the second path.
    auto metadata = serve(nlohmann::json{{"documents", {{kMacPath, "0e:aa:bb:cc:dd:ee\n"}, {kBlockPath, block}}}}.dump());
    network::SandboxNetwork network;
    CreatedSandbox pod;
    const SetupSources sources(tree_.paths(), pool_, over_http(metadata.endpoint()));
    auto request = platform::testing::run(io_, compose_setup_request(pod, &network, sources));
    if (!request) throw std::runtime_error(request.error().to_string());
    return request->dns_resolver().empty() ? std::nullopt : std::optional(request->dns_resolver());
  }

  platform::testing::HostTree tree_;
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{1};
};

// Faults of two kinds, a 404 and a dropped connection, each cost only their own entry in the map.
// The 40 ms delays hold answers back long enough for overlapping GETs to show up in the recorded
// times.
TEST_F(HostMetadata, FiveGetsInOrderEachAfterTheLastFinished) {
  auto metadata = serve(R"({
    "documents": {"/latest/meta-data/placement/region": "xx-north-7",
                  "/latest/meta-data/placement/availability-zone": "xx-north-7a",
                  "/latest/meta-data/services/domain": "example.test"},
    "faults": {"/latest/meta-data/placement/region": {"delay_ms": 40},
               "/latest/meta-data/placement/availability-zone": {"delay_ms": 40},
               "/latest/meta-data/placement/availability-zone-id": {"status": 404},
               "/latest/meta-data/services/partition": {"drop": true}}})");
  platform::testing::LogCapture logs("info");

  const auto values = fetch(over_http(metadata.endpoint()));

  const std::map<std::string, std::string> expected = {
      {"/latest/meta-data/placement/region", "xx-north-7"},
      {"/latest/meta-data/placement/availability-zone", "xx-north-7a"},
      {"/latest/meta-data/services/domain", "example.test"}};
  EXPECT_EQ(values, expected);
  const auto requests = metadata.requests();
  // One PUT for the token and five GETs that all reuse it.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0]["method"], "PUT");
  EXPECT_EQ(requests[0]["path"], "/latest/api/token");
  // Request 0 is the PUT, so GET number i belongs to path i - 1.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["method"], "GET");
    EXPECT_EQ(requests[i]["path"], kHostOpmsPaths[i - 1]);
    EXPECT_EQ(requests[i]["token"], "token-1");
    // A request may arrive only once the one before it has been finished.
    EXPECT_GE(requests[i]["arrival_ns"].get<std::int64_t>(), requests[i - 1]["finish_ns"].get<std::int64_t>()) << i;
  }
  // The lines come sorted by path, like the map's keys, which puts availability-zone before
  // region.
  std::vector<std::string> logged;
  for (const auto& line : logs.lines()) logged.push_back(line.message);
  EXPECT_EQ(logged, (std::vector<std::string>{"Host OPMS /latest/meta-data/placement/availability-zone=xx-north-7a",
                                              "Host OPMS /latest/meta-data/placement/region=xx-north-7",
                                              "Host OPMS /latest/meta-data/services/domain=example.test"}));
}

TEST_F(HostMetadata, AnUnreachableServiceGivesAnEmptyMapAndNoLogLine) {
  boost::asio::ip::tcp::endpoint closed;
  {
    // Port 0 makes the kernel choose a free port. The acceptor closes at the end of the block,
    // leaving an address where nothing listens, so connecting to it is refused.
    boost::asio::ip::tcp::acceptor probe(io_, {boost::asio::ip::address_v4::loopback(), 0});
    closed = probe.local_endpoint();
  }
  platform::testing::LogCapture logs("kelvo_sandbox_shim=trace");
  EXPECT_TRUE(fetch(over_http(closed)).empty());
  EXPECT_TRUE(logs.lines().empty());
  // Why, in the metadata client's words, token first.
  const auto failed = platform::testing::run(io_, over_http(closed)()->get("/latest/meta-data/mac"));
  ASSERT_FALSE(failed);
  // The token is fetched before the document, so the error names that step and not the path asked
  // for.
  EXPECT_TRUE(failed.error().to_string().starts_with("failed to load OPMS session token: dispatch failure: "))
      << failed.error().to_string();
}

TEST_F(HostMetadata, AGetWithoutTheTokenIsRefused) {
  auto metadata = serve(R"({"documents": {"/latest/meta-data/mac": "0e"}})");
  auto client = over_http(metadata.endpoint())();
  // The client gets its token by itself, so this same path succeeds here and is refused below.
  EXPECT_EQ(platform::testing::run(io_, client->get("/latest/meta-data/mac")).value_or(""), "0e");
  // A GET before any token: the stand-in's own answer, through a raw request.
  boost::asio::ip::tcp::iostream raw(metadata.endpoint());
  raw << "GET /latest/meta-data/mac HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" << std::flush;
  std::string status_line;
  std::getline(raw, status_line);
  EXPECT_TRUE(status_line.starts_with("HTTP/1.1 401")) << status_line;
}

TEST_F(HostMetadata, VpcResolverThroughTheStandIn) {
  EXPECT_EQ(resolver_for("172.31.0.0/16\n"), "172.31.0.2");
  // Captured from here on, so nothing logged by the first call can count.
  platform::testing::LogCapture logs("info");
  // Adding two to the highest IPv4 address would overflow, so there is no resolver and no log line
  // about one.
  EXPECT_EQ(resolver_for("255.255.255.255/32"), std::nullopt);
  EXPECT_FALSE(logs.contains("VPC DNS resolver"));
}

// The path has a document, but the fault makes its bytes invalid UTF-8; the entry is dropped and
// the fetch as a whole still succeeds.
TEST_F(HostMetadata, AValueThatIsNotUtf8IsLeftOut) {
  auto metadata = serve(R"({"documents": {"/latest/meta-data/placement/region": "xx-north-7"},
                            "faults": {"/latest/meta-data/placement/region": {"invalid_utf8": true}}})");
  EXPECT_TRUE(fetch(over_http(metadata.endpoint())).empty());
}

}  // namespace
}  // namespace kelvo::shim::sandbox
