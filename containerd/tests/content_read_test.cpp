/*
 * Stores blobs in a private containerd and reads them back over the connection that the base
 * fixture owns. Writes go through one helper, which hands back the digest that later reads name.
 * Reads deliver to a sink piece by piece or come back as one string. Failures are provoked on
 * purpose: a sink that refuses, a cancelled task, bytes changed on disk, a containerd that has
 * been stopped. The last test works on a protobuf message alone and needs no call.
 */
#include "containerd/content_read.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "containerd/content_ingest.hpp"
#include "containerd/image_digest.hpp"
#include "containerd/request_metadata.hpp"
#include "containerd/tests/fixture.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"

namespace kelvo::containerd::testing {
namespace {

namespace images = ::containerd::services::images::v1;

class ContentRead : public WithContainerd {
 protected:
  // A failed write is reported with EXPECT because ASSERT needs a void function. The digest is
  // returned even then, so the test goes on and its later reads may fail as well.
  std::string write(const std::string& blob) {
    const std::string digest = sha256_digest(blob);
    auto written = run(write_blob(connection(), kTestLease, digest, blob));
    EXPECT_TRUE(written) << written.error().to_string();
    return digest;
  }
};

TEST_F(ContentRead, InfoTellsWhetherContainerdHoldsTheBlob) {
  const std::string held = write("held");
  EXPECT_TRUE(run(content_info(connection(), kK8sNamespace, held)));
  EXPECT_FALSE(run(content_info(connection(), kK8sNamespace, sha256_digest(std::string_view("absent")))));
  // Content lives per namespace: another one does not see it.
  EXPECT_FALSE(run(content_info(connection(), "elsewhere", held)));
  const auto calls = recorder_.calls_to("/containerd.services.content.v1.Content/Info");
  // One entry for each of the three lookups above. This has to be fatal, since the next lines
  // index the third entry.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].metadata.find("containerd-namespace")->second, "elsewhere");
  // The lease belongs to writes; a lookup must not carry one.
  EXPECT_EQ(calls[2].metadata.count("containerd-lease"), 0u);
}

TEST_F(ContentRead, ABlobOfSeveralPiecesArrivesWhole) {
  std::string blob(5 * 1024 * 1024, '\0');
  // Only the low 13 bits of the product reach the byte, so the pattern repeats every 8192 bytes: i
  // = 1 gives 247, i = 2 gives 238. A shift by any other distance shows in the comparison.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7919) >> 5);
  const std::string digest = write(blob);

  std::string streamed;
  int pieces = 0;
  // The sink refers to locals of the test, which is fine because run() blocks until the read has
  // ended.
  ContentSink sink = [&](std::string_view piece) -> platform::Result<void> {
    streamed.append(piece);
    ++pieces;
    return {};
  };
  auto size = run(read_content_to(connection(), kK8sNamespace, digest, std::move(sink)));
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(*size, blob.size());
  EXPECT_GT(pieces, 1);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(streamed == blob);
  auto verified = run(read_verified_content(connection(), kK8sNamespace, digest));
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_TRUE(*verified == blob);

  // An empty blob has no bytes to deliver, yet it must verify and come back as an empty string,
  // not as an error.
  const std::string empty_digest = write("");
  auto empty = run(read_verified_content(connection(), kK8sNamespace, empty_digest));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->empty());
}

TEST_F(ContentRead, AFailingSinkEndsTheRead) {
  const std::string digest = write(std::string(3 * 1024 * 1024, 'q'));
  ContentSink refuse = [](std::string_view) -> platform::Result<void> {
    return std::unexpected(platform::Error("disk full"));
  };
  auto size = run(read_content_to(connection(), kK8sNamespace, digest, std::move(refuse)));
  ASSERT_FALSE(size);
  // The sink's error comes out with its own text, with nothing put before it.
  EXPECT_EQ(size.error().to_string(), "disk full");
}

TEST_F(ContentRead, ACancelledReaderEndsTheCallAndTheConnectionServesOn) {
  const std::size_t size = 8 * 1024 * 1024;
  const std::string digest = write(std::string(size, 'c'));
  const platform::async::CancellationToken token;
  std::size_t received = 0;
  bool returned = false;
  auto reader = [&]() -> platform::Awaitable<void> {
    ContentSink sink = [&](std::string_view piece) -> platform::Result<void> {
      // Cancels from inside the read, as soon as the first piece is there. Pieces already under
      // way may still arrive, so the test checks bounds on the byte count and not an exact figure.
      received += piece.size();
      token.cancel();
      return {};
    };
    (void)co_await read_content_to(connection(), kK8sNamespace, digest, std::move(sink));
    // Reached only if the read hands control back to this coroutine. Cancellation must unwind it
    // at the co_await above, so the flag stays false.
    returned = true;
  };
  // The task runs under the same token that the sink cancels; with another one the read would go
  // on to its end.
  auto task = platform::async::spawn(io_.get_executor(), token, "reader", std::move(reader));
  run(task.join());
  EXPECT_FALSE(returned);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, size);
  // Same connection as before: ending one stream early must leave it usable for the next call.
  EXPECT_TRUE(run(content_info(connection(), kK8sNamespace, digest)));
}

TEST_F(ContentRead, MissingBlobAndAlteredBlob) {
  auto missing = run(read_content(connection(), kK8sNamespace, sha256_digest(std::string_view("absent"))));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(::grpc::StatusCode::NOT_FOUND)) << missing.error().to_string();

  // The blob's bytes change on disk behind containerd's back.
  const std::string digest = write("original bytes");
  // The content store names a blob's file by the bare hex, so the "sha256:" prefix is cut off.
  const auto blob_file = containerd_->dir() / "root" / "io.containerd.content.v1.content" / "blobs" / "sha256" /
                         digest.substr(std::string_view("sha256:").size());
  // Without this check a wrong path would make the next line create a stray file, and the blob
  // would stay unaltered.
  ASSERT_TRUE(std::filesystem::exists(blob_file));
  // Both texts are 14 bytes long, so the size still fits and only the hash gives the change away.
  // The temporary stream closes at the end of the statement, which puts the bytes in the file
  // before the read.
  std::ofstream(blob_file, std::ios::binary | std::ios::trunc) << "altered bytes!";
  auto altered = run(read_verified_content(connection(), kK8sNamespace, digest));
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().to_string(),
            "digest mismatch: expected " + digest + ", got " + sha256_digest(std::string_view("altered bytes!")));
  // An expected digest of another spelling never verifies.
  std::string upper = digest;
  // This raises the prefix too. The call below puts "sha256:" back in lower case, so only the hex
  // letters differ.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(run(read_verified_content(connection(), kK8sNamespace, "sha256:" + upper.substr(7))));
}

TEST_F(ContentRead, WithContainerdGoneInfoIsFalseAndReadsFail) {
  const std::string held = write("held");
  // Stops containerd but keeps the connection, which now leads to nobody.
  containerd_.reset();
  // A held blob and an absent one both give false here, so false alone does not prove that a blob
  // is absent.
  EXPECT_FALSE(run(content_info(connection(), kK8sNamespace, held)));
  EXPECT_FALSE(run(content_info(connection(), kK8sNamespace, sha256_digest(std::string_view("absent")))));
  auto read = run(read_content(connection(), kK8sNamespace, held));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(::grpc::StatusCode::UNAVAILABLE)) << read.error().to_string();
}

TEST_F(ContentRead, ImageTarget) {
  images::Image image;
  image.set_name("registry.example/app:1");
  // A protobuf submessage counts as unset until mutable_target() is first called, which is how an
  // image without a target is made here.
  auto none = image_target(image);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "image has no target");
  image.mutable_target()->set_digest(sha256_digest(std::string_view("manifest")));
  image.mutable_target()->set_media_type("application/vnd.oci.image.manifest.v1+json");
  image.mutable_target()->set_size(8);
  auto target = image_target(image);
  ASSERT_TRUE(target) << target.error().to_string();
  // Protobuf messages have no equality operator, so the serialized bytes are compared.
  EXPECT_EQ(target->SerializeAsString(), image.target().SerializeAsString());
}

}  // namespace
}  // namespace kelvo::containerd::testing
