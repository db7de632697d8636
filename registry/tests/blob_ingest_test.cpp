#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "containerd/content_ingest.hpp"
#include "containerd/content_read.hpp"
#include "containerd/request_metadata.hpp"
#include "containerd/services/content/v1/content.pb.h"
#include "containerd/services/leases/v1/leases.grpc.pb.h"
#include "containerd/tests/fixture.hpp"
#include "crypto/bindings/digest.hpp"
#include "fakes/registry_front/testing/front_process.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/private_registry.hpp"
#include "registry/ingest.hpp"
#include "registry/registry_client.hpp"
#include "registry/tests/loopback_client.hpp"
#include "shared-types/base64.hpp"
#include "shared-types/hex.hpp"

namespace kelvo::registry_client_tests {
namespace {

namespace asio = boost::asio;
namespace content = ::containerd::services::content::v1;
namespace leases = ::containerd::services::leases::v1;
using containerd::testing::kTestLease;
using fakes::registry_front::testing::RegistryFrontProcess;
using nlohmann::json;
using platform::testing::PrivateRegistry;
using registry::RegistryError;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kWriteMethod = "/containerd.services.content.v1.Content/Write";
constexpr std::string_view kRepository = "app";

// Distinctive enough that a log line holding one is no accident.
constexpr std::string_view kUser = "ingester";
constexpr std::string_view kPassword = "pw-Blob-7731";
constexpr std::string_view kIssuedTokenPrefix = "front-token-";

std::string sha256_of(std::string_view blob) { return "sha256:" + crypto::bindings::digest::sha256_hex(blob); }

std::string sha512_of(std::string_view blob) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
  return "sha512:" + shared_types::encode_hex(
                         crypto::bindings::digest::digest(crypto::bindings::digest::kSha512, bytes).bytes());
}

std::string random_blob(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string blob(size, '\0');
  for (auto& byte : blob) byte = static_cast<char>(generator());
  return blob;
}

std::string blob_path(std::string_view digest) { return fmt::format("/v2/{}/blobs/{}", kRepository, digest); }

std::string basic_value() { return "Basic " + shared_types::encode_base64(fmt::format("{}:{}", kUser, kPassword)); }

// The upstream registry the fronts forward to, shared by the suite.
PrivateRegistry& upstream() {
  static const auto registry = [] {
    auto started = platform::testing::PrivateRegistry::start();
    if (!started) throw std::runtime_error(started.error().to_string());
    return std::shared_ptr<PrivateRegistry>(std::move(*started));
  }();
  return *registry;
}

struct Outcome {
  std::expected<void, RegistryError> result;
  std::vector<json> records;  // the front's
  std::size_t write_calls = 0;
  std::vector<std::size_t> pieces;  // the data sizes of the write requests of the ingest's Write call
  bool present = false;  // containerd holds the digest afterwards
  std::vector<leases::Resource> leased;
};

struct Row {
  std::string name = {};
  std::string blob = {};                   // pushed to the upstream unless `push` is false
  bool push = true;
  std::optional<std::string> digest = {};  // default: the blob's SHA-256
  std::optional<std::uint64_t> size = {};  // default: the blob's length
  json fault = nullptr;                    // played on the blob's path; null for none
  bool already_present = false;            // written into containerd first
  std::function<void(const Row&, const Outcome&)> check = {};

  std::string digest_text() const { return digest.value_or(sha256_of(blob)); }
};

template <class Kind>
const Kind* expect_error(const Outcome& outcome) {
  if (outcome.result) {
    ADD_FAILURE() << "succeeded where " << typeid(Kind).name() << " was expected";
    return nullptr;
  }
  const auto* kind = std::get_if<Kind>(&outcome.result.error().value);
  EXPECT_TRUE(kind) << outcome.result.error().to_string();
  return kind;
}

void expect_size_mismatch(const Outcome& outcome, std::uint64_t expected, std::uint64_t actual) {
  if (const auto* mismatch = expect_error<RegistryError::SizeMismatch>(outcome)) {
    EXPECT_EQ(mismatch->expected, expected);
    EXPECT_EQ(mismatch->actual, actual);
  }
}

void expect_committed(const Row& row, const Outcome& outcome) {
  ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
  EXPECT_TRUE(outcome.present) << row.digest_text();
}

void expect_parse_error_without_requests(const Row&, const Outcome& outcome) {
  expect_error<RegistryError::Parse>(outcome);
  EXPECT_TRUE(outcome.records.empty()) << json(outcome.records).dump();
  EXPECT_EQ(outcome.write_calls, 0u);
}

class BlobIngest : public containerd::testing::WithContainerd {
 protected:
  Outcome ingest(const Row& row) {
    const std::string digest = row.digest_text();
    if (row.push) {
      auto pushed = upstream().push_blob(kRepository, row.blob);
      EXPECT_TRUE(pushed) << pushed.error().to_string();
    }
    if (row.already_present) {
      auto written = run(containerd::write_blob(connection(), kTestLease, digest, row.blob));
      EXPECT_TRUE(written) << written.error().to_string();
    }
    json script = {{"users", {{kUser, kPassword}}}};
    if (!row.fault.is_null()) script["faults"] = {{blob_path(digest), row.fault}};
    const auto dir = tree_.paths().root() / fmt::format("front-{}", ++fronts_);
    std::filesystem::create_directories(dir);
    auto front = RegistryFrontProcess::start(
        io_, dir, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream().port()), script.dump());

    runtime::v1::AuthConfig auth;
    auth.set_username(std::string(kUser));
    auth.set_password(std::string(kPassword));
    auto connector = std::make_shared<LoopbackConnector>(std::make_shared<Traffic>());
    const auto writes_before = recorder_.calls_to(kWriteMethod).size();
    auto result = run(registry::RegistryClient::ingest_blob(
        fmt::format("127.0.0.1:{}/{}:v1", front.front().port(), kRepository), digest, kTestLease,
        row.size.value_or(row.blob.size()), &auth, connection(), platform::async::real_clock(),
        platform::http::Connectors(connector, connector)));
    const auto writes = recorder_.calls_to(kWriteMethod);
    Outcome outcome{std::move(result), front.requests(), writes.size() - writes_before, {}, false, {}};
    if (outcome.write_calls > 0) {
      for (std::size_t i = 0; i < writes.back().messages.size(); ++i) {
        const auto request = writes.back().message<content::WriteContentRequest>(i);
        if (request.action() == content::WRITE) outcome.pieces.push_back(request.data().size());
      }
    }
    outcome.present = run(containerd::content_info(connection(), containerd::kK8sNamespace, digest));
    outcome.leased = lease_resources();
    return outcome;
  }

  // What the test lease holds, as containerd lists it.
  std::vector<leases::Resource> lease_resources() {
    ::grpc::ClientContext context;
    EXPECT_TRUE(containerd::attach_request_metadata(context, containerd::kK8sNamespace, std::nullopt));
    leases::ListResourcesRequest request;
    request.set_id(kTestLease);
    leases::ListResourcesResponse response;
    const auto status = leases::Leases::NewStub(connection().channel())->ListResources(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return {response.resources().begin(), response.resources().end()};
  }

  platform::testing::HostTree tree_;
  int fronts_ = 0;
};

std::vector<Row> rows() {
  const std::string big = random_blob(3 * 1024 * 1024, 1);
  const std::string crossing = "crossing..";
  const std::string sha512_blob = "a blob named by its SHA-512";
  return {
      {.name = "3 MiB in small frames: committed in whole write pieces and held by the lease",
       .blob = big,
       .check =
           [](const Row& row, const Outcome& o) {
             expect_committed(row, o);
             EXPECT_EQ(o.write_calls, 1u);
             // The frames (at most one 64 KiB read each) gathered into pieces that fill a write
             // request but for the last.
             ASSERT_GE(o.pieces.size(), 3u);
             for (std::size_t i = 0; i < o.pieces.size(); ++i) {
               EXPECT_LE(o.pieces[i], containerd::kWritePieceSize) << i;
               if (i + 1 < o.pieces.size()) {
                 EXPECT_GT(o.pieces[i], containerd::kWritePieceSize - 64 * 1024) << i;
               }
             }
             const auto held = std::ranges::find(o.leased, row.digest_text(), &leases::Resource::id);
             ASSERT_NE(held, o.leased.end());
             EXPECT_EQ(held->type(), "content");
           }},
      {.name = "size 0", .blob = "", .check = expect_committed},
      {.name = "10 bytes announced for size 11: no Write call",
       .blob = "announced.",
       .size = 11,
       .check =
           [](const Row&, const Outcome& o) {
             expect_size_mismatch(o, 11, 10);
             EXPECT_EQ(o.write_calls, 0u);
           }},
      {.name = "body crossing the size: that frame counted whole",
       .blob = crossing,
       .size = 4,
       .fault = {{"chunked", true}},
       .check =
           [](const Row&, const Outcome& o) {
             expect_size_mismatch(o, 4, 10);
             EXPECT_FALSE(o.present);
           }},
      {.name = "short body: after the queue closed",
       .blob = "short body!",
       .push = false,
       .fault = {{"status", 200}, {"body", "short body"}, {"chunked", true}},
       .check =
           [](const Row&, const Outcome& o) {
             expect_size_mismatch(o, 11, 10);
             EXPECT_EQ(o.write_calls, 1u);
             EXPECT_FALSE(o.present);
           }},
      {.name = "wrong bytes: the blob stays absent",
       .blob = "right bytes",
       .fault = {{"status", 200}, {"body", "wrong bytes"}},
       .check =
           [](const Row& row, const Outcome& o) {
             if (const auto* mismatch = expect_error<RegistryError::DigestMismatch>(o)) {
               EXPECT_EQ(mismatch->expected, row.digest_text());
               EXPECT_EQ(mismatch->actual, sha256_of("wrong bytes"));
             }
             EXPECT_FALSE(o.present);
           }},
      {.name = "upper-case hex",
       .push = false,
       .digest = "sha256:" + std::string(64, 'A'),
       .check = expect_parse_error_without_requests},
      {.name = "sha384",
       .push = false,
       .digest = "sha384:" + std::string(96, 'a'),
       .check = expect_parse_error_without_requests},
      {.name = "a path in the digest",
       .push = false,
       .digest = "sha256:../x",
       .check = expect_parse_error_without_requests},
      {.name = "blob already present",
       .blob = random_blob(3 * 1024 * 1024, 2),
       .already_present = true,
       .check = expect_committed},
      {.name = "sha512 blob: checked here, refused by containerd's SHA-256 store",
       .blob = sha512_blob,
       .push = false,
       .digest = sha512_of(sha512_blob),
       .fault = {{"status", 200}, {"body", sha512_blob}},
       .check =
           [](const Row&, const Outcome& o) {
             const auto* refused = expect_error<RegistryError::Ingest>(o);
             if (refused) {
               EXPECT_THAT(refused->text, HasSubstr("unexpected commit digest"));
             }
           }},
  };
}

TEST_F(BlobIngest, StreamsChecksAndCommitsAsTheDescriptorSays) {
  platform::testing::LogCapture log("trace");
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    const auto outcome = ingest(row);
    row.check(row, outcome);
  }
  const std::string basic = basic_value();
  for (const auto& line : log.lines()) {
    for (const std::string_view secret : {kPassword, kIssuedTokenPrefix, std::string_view(basic)}) {
      EXPECT_THAT(line.message, Not(HasSubstr(secret))) << line.target;
    }
  }
}

}  // namespace
}  // namespace kelvo::registry_client_tests
