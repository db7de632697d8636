// What a request's credentials leave in the heap once the request and its
// client are gone: nothing. A program of its own, as the heap watch replaces
// operator new and delete.
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "platform/http/testing/peer_process.hpp"
#include "platform/testing/freed_blocks.hpp"
#include "platform/testing/http_exchange.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::http {
namespace {

// Longer than a string keeps in place, so every copy is on the heap.
constexpr std::string_view kMarker = "secret-7d3f9a0c1e5b4826-credential-marker";

TEST(HttpSecretWipe, TheWatchSeesAStringFreedUnwiped) {
  platform::testing::FreedBlocksWatch watch(kMarker);
  { const std::string plain = fmt::format("Bearer {}", kMarker); }
  EXPECT_EQ(watch.holding_marker(), 1u);
}

// A Bearer header and a token form, through the serializer's buffer and a
// pooled connection that outlives the request.
TEST(HttpSecretWipe, RequestCredentialsAreWipedBeforeTheirStorageGoes) {
  auto nginx = testing::start_nginx();
  ASSERT_TRUE(nginx) << nginx.error().to_string();
  platform::testing::FreedBlocksWatch watch(kMarker);
  {
    boost::asio::io_context io;
    Client client(async::real_clock());
    for (int i = 0; i < 2; ++i) {
      Request request("POST", fmt::format("http://127.0.0.1:{}/hdr", (*nginx)->port()));
      request.headers.push_back({"Authorization", fmt::format("Bearer {}", kMarker)});
      request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      request.body = fmt::format("grant_type=refresh_token&refresh_token={}", kMarker);
      const auto reply = platform::testing::run(io, platform::testing::http_exchange(client, std::move(request)));
      ASSERT_TRUE(reply) << reply.error().to_string();
      EXPECT_EQ(reply->body, "via= pa=");
    }
  }
  EXPECT_GT(watch.freed(), 0u);
  EXPECT_EQ(watch.holding_marker(), 0u);
}

}  // namespace
}  // namespace kelvo::platform::http
