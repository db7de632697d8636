// What the pod identity exchange leaves in the heap: neither the pod's token
// nor the credentials, once their owners are gone. A program of its own, as
// the heap watch replaces operator new and delete.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "guest/pod_identity_client/exchange.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/testing/peer_process.hpp"
#include "platform/testing/freed_blocks.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::guest::pod_identity_client {
namespace {

// Longer than a string keeps in place, so every copy is on the heap.
constexpr std::string_view kMarker = "secret-51c0e9d2a7b34f68-pod-identity-marker";

TEST(PodIdentitySecretWipe, TheTokenSentIsWipedBeforeItsStorageGoes) {
  auto agent = platform::http::testing::start_nginx();  // any answer will do
  ASSERT_TRUE(agent) << agent.error().to_string();
  platform::testing::FreedBlocksWatch watch(kMarker);
  {
    boost::asio::io_context io;
    const auto answer = platform::testing::run(
        io, exchange_token_at(platform::async::real_clock(),
                              fmt::format("http://127.0.0.1:{}/v1/credentials", (*agent)->port()),
                              fmt::format("header.{}.signature\n", kMarker)));
    EXPECT_FALSE(answer);
  }
  EXPECT_GT(watch.freed(), 0u);
  EXPECT_EQ(watch.holding_marker(), 0u);
}

TEST(PodIdentitySecretWipe, TheCredentialsAreWipedWithTheirLastCopy) {
  platform::testing::FreedBlocksWatch watch(kMarker);
  {
    std::optional<WireResponse> held;
    held.emplace(WireResponse{fmt::format("AKIA{}", kMarker), fmt::format("secret/{}", kMarker),
                              fmt::format("token/{}", kMarker)});
    const WireResponse copy = *held;
    held.reset();
  }
  EXPECT_GE(watch.freed(), 6u);  // both copies' three texts at least
  EXPECT_EQ(watch.holding_marker(), 0u);
}

}  // namespace
}  // namespace kelvo::guest::pod_identity_client
