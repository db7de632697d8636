#include "containerd/content_ingest.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "containerd/content_read.hpp"
#include "containerd/image_digest.hpp"
#include "containerd/request_metadata.hpp"
#include "containerd/services/content/v1/content.pb.h"
#include "containerd/tests/fixture.hpp"

namespace kelvo::containerd::testing {
namespace {

namespace content = ::containerd::services::content::v1;
namespace async = platform::async;

constexpr std::string_view kWriteMethod = "/containerd.services.content.v1.Content/Write";

// The requests of the one Write call recorded.
std::vector<content::WriteContentRequest> write_requests(const CallRecorder& recorder) {
  const auto calls = recorder.calls_to(kWriteMethod);
  EXPECT_EQ(calls.size(), 1u);
  std::vector<content::WriteContentRequest> requests;
  if (calls.empty()) return requests;
  for (std::size_t i = 0; i < calls.front().messages.size(); ++i) {
    requests.push_back(calls.front().message<content::WriteContentRequest>(i));
  }
  return requests;
}

// A chunk source already holding `buffers`, closed behind them.
ChunkSource source_of(const std::vector<std::string>& buffers) {
  auto channel = async::bounded_channel<std::string>(buffers.size() + 1);
  for (const auto& buffer : buffers) channel.first.try_send(std::string(buffer));
  return std::move(channel.second);
}

class ContentIngest : public WithContainerd {};

TEST_F(ContentIngest, WrittenBlobIsListedAndReadsBackEqual) {
  const std::string blob = "a manifest, say";
  const std::string digest = sha256_digest(blob);
  auto written = run(write_blob(connection(), kTestLease, digest, blob));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_NE(ctr({"content", "ls", "-q"}).find(digest), std::string::npos);
  auto read = run(read_content(connection(), kK8sNamespace, digest));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, blob);

  // Every write carries the namespace and the lease.
  const auto calls = recorder_.calls_to(kWriteMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.count("containerd-namespace"), 1u);
  EXPECT_EQ(calls[0].metadata.find("containerd-namespace")->second, "k8s.io");
  EXPECT_EQ(calls[0].metadata.find("containerd-lease")->second, kTestLease);
}

TEST_F(ContentIngest, WriteBlobSplitsIntoMebibytePieces) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::int64_t, std::size_t>> pieces;  // offset, length
  };
  const Case cases[] = {
      {0, {}},
      {kWritePieceSize, {{0, kWritePieceSize}}},
      {kWritePieceSize + 1, {{0, kWritePieceSize}, {static_cast<std::int64_t>(kWritePieceSize), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    recorder_ = CallRecorder();
    auto connected = run(Connection::connect(pool_, containerd_->grpc_address(), recorder_.interceptors()));
    ASSERT_TRUE(connected) << connected.error().to_string();
    const std::string blob(c.size, 'x');
    const std::string digest = sha256_digest(blob);
    auto written = run(write_blob(*connected, kTestLease, digest, blob));
    ASSERT_TRUE(written) << written.error().to_string();

    const auto requests = write_requests(recorder_);
    ASSERT_EQ(requests.size(), c.pieces.size() + 2);
    const auto& stat = requests.front();
    EXPECT_EQ(stat.action(), content::STAT);
    EXPECT_TRUE(stat.ref().starts_with("ingest-"));
    EXPECT_EQ(stat.ref().size(), 43u);
    EXPECT_EQ(stat.expected(), digest);
    EXPECT_EQ(stat.total(), static_cast<std::int64_t>(c.size));
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const auto& write = requests[i + 1];
      EXPECT_EQ(write.action(), content::WRITE);
      EXPECT_EQ(write.ref(), "");
      EXPECT_EQ(write.offset(), c.pieces[i].first);
      EXPECT_EQ(write.data().size(), c.pieces[i].second);
    }
    const auto& commit = requests.back();
    EXPECT_EQ(commit.action(), content::COMMIT);
    EXPECT_EQ(commit.ref(), "");
    EXPECT_EQ(commit.expected(), digest);
    EXPECT_EQ(commit.total(), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(commit.offset(), static_cast<std::int64_t>(c.size));
  }
}

TEST_F(ContentIngest, WriteContentForwardsEachBufferAsItCame) {
  struct Case {
    std::vector<std::string> buffers;
    std::vector<std::int64_t> offsets;
    std::int64_t total;
  };
  const Case cases[] = {
      {{std::string(10, 'a'), "", std::string(5, 'b')}, {0, 10, 10}, 15},
      {{}, {}, 0},
  };
  for (const auto& c : cases) {
    recorder_ = CallRecorder();
    auto connected = run(Connection::connect(pool_, containerd_->grpc_address(), recorder_.interceptors()));
    ASSERT_TRUE(connected) << connected.error().to_string();
    std::string blob;
    for (const auto& buffer : c.buffers) blob += buffer;
    const std::string digest = sha256_digest(blob);
    auto written = run(write_content(*connected, kTestLease, digest, source_of(c.buffers)));
    ASSERT_TRUE(written) << written.error().to_string();

    const auto requests = write_requests(recorder_);
    ASSERT_EQ(requests.size(), c.buffers.size() + 2);
    EXPECT_EQ(requests.front().action(), content::STAT);
    EXPECT_EQ(requests.front().total(), 0);
    EXPECT_EQ(requests.front().expected(), digest);
    for (std::size_t i = 0; i < c.buffers.size(); ++i) {
      EXPECT_EQ(requests[i + 1].offset(), c.offsets[i]);
      EXPECT_EQ(requests[i + 1].data(), c.buffers[i]);
    }
    EXPECT_EQ(requests.back().action(), content::COMMIT);
    EXPECT_EQ(requests.back().total(), c.total);
    EXPECT_EQ(requests.back().offset(), c.total);
    auto read = run(read_verified_content(*connected, kK8sNamespace, digest));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, blob);
  }
}

TEST_F(ContentIngest, WrongDigestGivesContainerdsStatus) {
  const std::string wrong = sha256_digest(std::string_view("other bytes"));
  auto blob = run(write_blob(connection(), kTestLease, wrong, "these bytes"));
  ASSERT_FALSE(blob);
  ASSERT_TRUE(blob.error().status());
  EXPECT_NE(blob.error().status()->error_code(), ::grpc::StatusCode::OK);
  auto streamed = run(write_content(connection(), kTestLease, wrong, source_of({"these bytes"})));
  ASSERT_FALSE(streamed);
  ASSERT_TRUE(streamed.error().status()) << streamed.error().to_string();
  EXPECT_EQ(streamed.error().status()->error_code(), blob.error().status()->error_code());
}

TEST_F(ContentIngest, ContentThatExistsAlreadyIsSuccess) {
  const std::string blob = "held already";
  const std::string digest = sha256_digest(blob);
  ASSERT_TRUE(run(write_blob(connection(), kTestLease, digest, blob)));
  auto again = run(write_blob(connection(), kTestLease, digest, blob));
  EXPECT_TRUE(again) << again.error().to_string();
  auto streamed = run(write_content(connection(), kTestLease, digest, source_of({blob})));
  EXPECT_TRUE(streamed) << streamed.error().to_string();
}

// containerd ends the call with ALREADY_EXISTS right after the stat, while
// the source has not delivered a byte: the ingest succeeds without waiting
// for it, and releases it.
TEST_F(ContentIngest, AlreadyExistsWhileTheProducerWaitsSucceedsAndReleasesTheSource) {
  const std::string blob = "held already, streamed again";
  const std::string digest = sha256_digest(blob);
  ASSERT_TRUE(run(write_blob(connection(), kTestLease, digest, blob)));

  auto channel = async::bounded_channel<std::string>(1);
  auto streamed = run(write_content(connection(), kTestLease, digest, std::move(channel.second)));
  EXPECT_TRUE(streamed) << streamed.error().to_string();
  // The download feeding the source sees that nobody takes its bytes any more.
  EXPECT_EQ(channel.first.try_send(std::string(blob)), async::TrySendResult::Closed);
}

TEST_F(ContentIngest, LeaseIdsThatGrpcCannotSendFailBeforeAnyCall) {
  const std::vector<std::string> leases = {"a\nb", "a\tb", "caf\xc3\xa9", "\x7f"};
  for (const auto& lease : leases) {
    SCOPED_TRACE(::testing::PrintToString(lease));
    auto written = run(write_blob(connection(), lease, sha256_digest(std::string_view("x")), "x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().error().message(), "bad lease header");
    EXPECT_FALSE(written.error().status());
  }
  EXPECT_TRUE(recorder_.calls_to(kWriteMethod).empty());
  // An empty lease id is a valid header value and is sent as it is; containerd
  // knows no lease of that name.
  const std::string blob = "no lease";
  auto unleased = run(write_blob(connection(), "", sha256_digest(blob), blob));
  ASSERT_FALSE(unleased);
  EXPECT_TRUE(unleased.error().is(::grpc::StatusCode::NOT_FOUND)) << unleased.error().to_string();
  const auto calls = recorder_.calls_to(kWriteMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.find("containerd-lease")->second, "");
}

}  // namespace
}  // namespace kelvo::containerd::testing
