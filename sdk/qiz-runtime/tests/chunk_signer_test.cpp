/*
 * Checks the signatures of body chunks and trailers against strings to sign that are written out
 * by hand and signed with Botan. Each signature covers the one before it, so the tests feed the
 * seed, or the previous result, into botan_chained as the expected predecessor. The later tests
 * sign a whole request and look at how the chunk signer is handed over through a channel: its
 * chain then starts from the signature in the authorization header. The params builder is tested
 * on its own.
 */
#include <functional>
#include <string>
#include <vector>

#include <botan/hex.h>
#include <gtest/gtest.h>

#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-runtime/auth/zentag/message_signer.hpp"
#include "sdk/qiz-runtime/tests/zentag_signer_fixture.hpp"
#include "sdk/qiz-zentag/tests/botan_reference.hpp"

namespace qiz::runtime::auth::zentag {
namespace {

using namespace qiz::runtime::auth::zentag::testing;
using qiz::zentag::testing::botan_hmac;
using qiz::zentag::testing::botan_sha256_hex;
using qiz::zentag::testing::botan_signing_key;
using qiz::zentag::testing::credentials_identity;
using qiz::zentag::testing::kEmptySha256;
using qiz::zentag::testing::kSecret;

// Takes the place of a request signature as the first link of the chain; message_signer starts
// from it, so expected values for a first signature must use it as well.
constexpr std::string_view kSeed = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";

// HMAC over the string to sign laid out line by line, for the fixture's
// credentials, region "us-east-1", service "svc" and 2024-01-02T03:04:05Z.
std::string botan_chained(std::string_view algorithm, std::string_view previous, std::string_view tail) {
  // The timestamp and scope are literals, so this only matches signers that work at kSigningTime
  // with region "us-east-1" and service "svc".
  const std::string string_to_sign = std::string(algorithm) +
                                     "\n20240102T030405Z\n20240102/us-east-1/svc/qiz4_request\n" +
                                     std::string(previous) + "\n" + std::string(tail);
  return Botan::hex_encode(botan_hmac(botan_signing_key(kSecret, "20240102", "us-east-1", "svc"), string_to_sign),
                           false);
}

// The part of a payload string to sign after the previous signature: the hash of nothing, then the
// hash of the chunk, with no newline at the end. Trailers use a single hash instead.
std::string chunk_tail(std::string_view chunk) { return std::string(kEmptySha256) + "\n" + botan_sha256_hex(chunk); }

// Returns a new signer on each call, so no test inherits a running signature from another.
ZentagMessageSigner message_signer() {
  return ZentagMessageSigner(std::string(kSeed), credentials_identity(), SigningRegion{"us-east-1"}, SigningName{"svc"},
                             qiz::forgix::async::shared_static_time_source(kSigningTime), {});
}

// The span borrows the text, so the text has to outlive it; the callers pass string literals.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(QizRuntimeChunkSigner, ChunksChainFromTheSeed) {
  auto signer = message_signer();
  const auto first = signer.chunk_signature(bytes_of("hello"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, botan_chained("QIZ4-HMAC-SHA256-PAYLOAD", kSeed, chunk_tail("hello")));
  // An empty chunk still gets a signature of its own, with the empty hash on both lines, and it
  // chains from the first chunk's signature rather than from the seed.
  const auto last = signer.chunk_signature({});
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, botan_chained("QIZ4-HMAC-SHA256-PAYLOAD", *first,
                                 std::string(kEmptySha256) + "\n" + std::string(kEmptySha256)));
  // The running signature moves on with each chunk, so after two chunks it equals the second
  // result.
  EXPECT_EQ(signer.running_signature(), *last);
}

// Each row is checked twice: as canonical text, and through the signature over the hash of that
// text. In the first row x-b is appended before x-a, yet the text is "x-a:1\nx-b:2\n", with the
// blanks around 1 gone.
TEST(QizRuntimeChunkSigner, TrailersSortedAndTrimmed) {
  struct TrailerCase {
    std::string_view label;
    std::vector<std::pair<std::string_view, std::string>> headers;
    std::string canonical;
  };
  const std::vector<TrailerCase> cases = {
      {"sorted, trimmed", {{"x-b", "2"}, {"x-a", " 1 "}}, "x-a:1\nx-b:2\n"},
      {"empty", {}, ""},
      {"unicode blanks trimmed, inner kept",
       {{"x-c",
         "\xC2\xA0"
         "a  b\xE3\x80\x80"}},
       "x-c:a  b\n"},
      {"values of one name keep their order", {{"x-d", "2"}, {"x-d", "1"}}, "x-d:2\nx-d:1\n"},
  };
  for (const TrailerCase& c : cases) {
    SCOPED_TRACE(c.label);
    runtime_api::Headers trailers;
    for (const auto& [name, value] : c.headers) ASSERT_TRUE(trailers.append(name, value));
    EXPECT_EQ(canonical_trailers(trailers), c.canonical);
    // No chunk is signed before the trailers here, so the expected predecessor is the seed.
    auto signer = message_signer();
    const auto signature = signer.trailer_signature(trailers);
    ASSERT_TRUE(signature);
    EXPECT_EQ(*signature, botan_chained("QIZ4-HMAC-SHA256-TRAILER", kSeed, botan_sha256_hex(c.canonical)));
  }
}

TEST(QizRuntimeChunkSigner, ParamsBuilderNamesTheFirstMissingPart) {
  const auto identity = credentials_identity();
  // Each step adds one part; the reason names the next one still missing.
  const std::vector<std::pair<std::function<void(SigningParamsBuilder&)>, std::string_view>> steps = {
      {[](SigningParamsBuilder&) {}, "identity is required"},
      {[&](SigningParamsBuilder& b) { b.identity(identity); }, "region is required"},
      {[](SigningParamsBuilder& b) { b.region("r"); }, "name is required"},
      {[](SigningParamsBuilder& b) { b.name("n"); }, "time is required"},
      {[](SigningParamsBuilder& b) { b.time(kSigningTime); }, "settings are required"},
  };
  // One builder is carried through all the steps, so the order of the table matters: each row
  // relies on the parts added by the rows above it.
  SigningParamsBuilder builder;
  for (const auto& [add, reason] : steps) {
    add(builder);
    // Builds from a copy, which leaves the builder itself intact for the next step; only the final
    // build consumes it.
    EXPECT_EQ(SigningParamsBuilder(builder).build().error().reason, reason);
  }
  builder.settings({});
  EXPECT_TRUE(std::move(builder).build());
}

// The signer reaches the body through the channel and keeps the request's
// timestamp however much later the chunks come.
TEST(QizRuntimeChunkSigner, ArrivesThroughTheChannelWithTheRequestTime) {
  // Starts the clock at kSigningTime, because botan_chained has that instant written into its
  // string to sign.
  kelvo::platform::async::ManualClock clock(
      {}, std::chrono::system_clock::time_point(std::chrono::seconds(kSigningTime.seconds)));
  auto parts = runtime_api::testing::stub_parts();
  parts.time_source = runtime_api::Tracked<qiz::forgix::async::SharedTimeSource>{
      "test", qiz::forgix::async::SharedTimeSource::make<qiz::forgix::async::SystemTimeSource>(clock)};
  const runtime_api::RuntimeComponents components(std::move(parts));

  // Room for one message lets the signer be delivered during signing, although nothing receives
  // until later in the test.
  auto [sender, receiver] = kelvo::platform::async::bounded_channel<std::unique_ptr<content_encoding::SignMessage>>(1);
  types::ConfigBag bag;
  bag.interceptor_state().store_put(config_for("us-east-1", "svc"));
  bag.interceptor_state().store_put(content_encoding::ChunkSignerChannel(std::move(sender)));
  auto request = http_request_to("https://h/");
  ASSERT_TRUE(ZentagSigner().sign_http_request(request, credentials_identity(), {}, components, bag));
  const std::string authorization = header(request, "authorization");
  // The signature is the last field of the authorization header, so everything after the final '='
  // is the hex text that the first chunk must chain from.
  const std::string request_signature = authorization.substr(authorization.rfind('=') + 1);

  // A signer that read the clock per chunk would now sign for 04:04:05 and miss the expected
  // value, which stays at 03:04:05.
  clock.advance(std::chrono::hours(1));
  boost::asio::io_context io;
  auto signer = kelvo::platform::testing::run(io, receiver.receive());
  // Two checks: that a message arrived at all, and that the pointer in it is not null.
  ASSERT_TRUE(signer && *signer);
  const auto chunk = (*signer)->chunk_signature(bytes_of("data"));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, botan_chained("QIZ4-HMAC-SHA256-PAYLOAD", request_signature, chunk_tail("data")));
}

TEST(QizRuntimeChunkSigner, ClosedChannelLeavesTheRequestSigned) {
  // Has to exist before the signing call to catch its record, and the filter must let debug
  // records through.
  kelvo::platform::testing::LogCapture capture("qiz_runtime::auth::zentag=debug");
  auto [sender, receiver] = kelvo::platform::async::bounded_channel<std::unique_ptr<content_encoding::SignMessage>>(1);
  // Closing the receiver first makes delivery fail. Signing must still succeed and set the
  // authorization header; the lost signer shows up only in the log.
  receiver.close();
  types::ConfigBag bag;
  bag.interceptor_state().store_put(config_for("us-east-1", "svc"));
  bag.interceptor_state().store_put(content_encoding::ChunkSignerChannel(std::move(sender)));
  auto request = http_request_to("https://h/");
  ASSERT_TRUE(ZentagSigner().sign_http_request(request, credentials_identity(), {}, components_at(kSigningTime), bag));
  EXPECT_TRUE(request.headers.contains("authorization"));
  EXPECT_TRUE(capture.contains("chunk signer not delivered"));
}

}  // namespace
}  // namespace qiz::runtime::auth::zentag
