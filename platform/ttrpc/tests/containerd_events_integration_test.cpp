// Our client against a real peer: containerd's own ttrpc server, as a shim
// uses it to publish task events.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "containerd/services/ttrpc/events/v1/events.pb.h"
#include "platform/async/clock.hpp"
#include "platform/async/timeout.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/run.hpp"
#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/socket.hpp"

namespace kelvo::platform::ttrpc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Forwards a hand-built task event into a private containerd over ttrpc and waits for it to come
// out of a `ctr events` child process, which subscribes over the gRPC address. The child is
// spawned first, then one coroutine alternates between forwarding and reading the child's output
// until the topic below shows up. That accumulated output, or an error text in its place, is what
// the final expectations search.
constexpr std::string_view kTopic = "/kelvo/forward-test";

std::string forward_request() {
  containerd::services::events::ttrpc::v1::ForwardRequest request;
  auto* envelope = request.mutable_envelope();
  envelope->mutable_timestamp()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  envelope->set_namespace_("default");
  envelope->set_topic(std::string(kTopic));
  // A type containerd knows, so that `ctr events` can print it: TaskOOM{container_id}.
  envelope->mutable_event()->set_type_url("containerd.events.TaskOOM");
  // Protobuf wire bytes written by hand: 0x0a is the tag of field 1, length-delimited, and the
  // second 0x0a is the length, 10, of "kelvo-test". 2 + 10 gives the 12 passed here, which must
  // change along with the id.
  envelope->mutable_event()->set_value(std::string("\x0a\x0akelvo-test", 12));
  return request.SerializeAsString();
}

TEST(ContainerdEvents, ForwardedEnvelopeReachesSubscribers) {
  if (!platform::testing::PrivateContainerd::installed()) GTEST_SKIP() << "containerd is not installed";
  auto containerd = platform::testing::PrivateContainerd::start();
  // A missing installation skips the test, but an installed containerd that does not start fails
  // it.
  ASSERT_TRUE(containerd) << containerd.error().to_string();

  asio::io_context io;
  process::Command subscribe({platform::testing::PrivateContainerd::kCtrBinary, "--address",
                              (*containerd)->grpc_address(), "events"});
  subscribe.in = process::Stdio::null();
  subscribe.out = process::Stdio::pipe();
  subscribe.err = process::Stdio::null();
  auto subscriber = process::spawn(io.get_executor(), subscribe);
  ASSERT_TRUE(subscriber) << subscriber.error().to_string();
  auto events = subscriber->take_stdout();

  auto forward_until_seen = [&]() -> Awaitable<std::string> {
    auto socket = co_await connect_unix(co_await asio::this_coro::executor, (*containerd)->ttrpc_address());
    if (!socket) co_return "connect: " + socket.error().to_string();
    Client client(std::move(*socket));
    // Kept across attempts, because the topic may be split between two reads.
    std::string seen;
    // The subscriber may not be listening yet: forward until it prints the event.
    for (int attempt = 0; attempt < 100; ++attempt) {
      CallOptions options(5s, {{"containerd-namespace-ttrpc", "default"}});
      auto reply = co_await client.call("containerd.services.events.ttrpc.v1.Events", "Forward", forward_request(),
                                        std::move(options));
      if (!reply) co_return "forward: " + reply.error().to_string();
      std::array<char, 4096> buffer;
      // A quiet 200 ms only leads to the next forward; 100 such waits take 20 s, within the 60 s
      // allowed for the whole run.
      auto read = co_await async::with_timeout(
          async::real_clock(), 200ms, events->async_read_some(asio::buffer(buffer), asio::use_awaitable));
      if (read) seen.append(buffer.data(), *read);
      if (seen.find(kTopic) != std::string::npos) co_return seen;
    }
    co_return "never seen; ctr printed: " + seen;
  };
  const std::string seen = platform::testing::run(io, forward_until_seen(), 60s);
  // Connect and forward errors come back as this string too, so a failure here prints the cause.
  EXPECT_NE(seen.find(kTopic), std::string::npos) << seen;
  EXPECT_NE(seen.find("kelvo-test"), std::string::npos) << seen;
  EXPECT_NE(seen.find("default"), std::string::npos) << seen;
  (void)subscriber->kill(SIGKILL);
}

}  // namespace
}  // namespace kelvo::platform::ttrpc
