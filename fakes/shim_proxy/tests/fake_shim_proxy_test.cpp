#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "fakes/guest_agent/testing/agent_process.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"
#include "platform/ttrpc/socket.hpp"
#include "protocol/agent_ttrpc.hpp"

namespace kelvo::fakes::shim_proxy {
namespace {

namespace sr = qiz::sandboxruntime;
using nlohmann::json;
using platform::Awaitable;

// The error text of a RemoveContainer call on a fresh connection; empty on success.
Awaitable<std::string> remove_container(std::string socket, std::string container_id) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto connected = co_await platform::ttrpc::connect_unix(executor, socket);
  // The prefix keeps a failed connect distinguishable from an error of the call itself.
  if (!connected) co_return "connect: " + connected.error().to_string();
  protocol::ShimProxyClient client{platform::ttrpc::Client(std::move(*connected))};
  sr::RemoveContainerRequest request;
  request.set_container_id(std::move(container_id));
  // 35 seconds in nanoseconds plus one metadata pair; the first call's record line must show both
  // unchanged.
  const protocol::Context context(35'000'000'000, {{"trace", {"t1"}}});
  auto reply = co_await client.remove_container(context, request);
  co_return reply ? std::string() : reply.error().to_string();
}

TEST(FakeShimProxyTest, AnswersEachCallAsScriptedAndRecordsIt) {
  boost::asio::io_context io;
  const platform::testing::HostTree tree;
  const std::string socket = tree.paths()("/shim.sock").native();
  const std::string record = tree.paths()("/record").native();
  tree.holds("/script.json", R"({"RemoveContainer": [{"error": {"code": "NOT_FOUND", "message": "no such container"}},
                                                   {"do": "drop"}, {"do": "garble"}, {}]})");
  auto process = platform::testing::spawn_ready(
      io, platform::process::Command({build_paths::kFakeShimProxyExecutable, "--socket", socket, "--record", record,
                                      "--script", tree.paths()("/script.json").native()}));

  EXPECT_EQ(platform::testing::run(io, remove_container(socket, "c1")),
            "rpc status: code: NOT_FOUND message: \"no such container\"");
  // The scripted drop reaches the client as the end of the stream.
  EXPECT_EQ(platform::testing::run(io, remove_container(socket, "c2")), "eof");
  // Only the start is compared, leaving the rest of the decoding error open.
  EXPECT_TRUE(platform::testing::run(io, remove_container(socket, "c3")).starts_with("ttrpc err: Unpack get error "));
  // The last step is an empty object, so the call succeeds with an empty response.
  EXPECT_EQ(platform::testing::run(io, remove_container(socket, "c4")), "");

  const auto lines = guest_agent::testing::read_records(record);
  // Four calls leave an accept line and a call line each, so 4 * 2 = 8. The assertion stops the
  // test here, because the indexes below need all eight.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], json::parse(R"({"accept": 1, "open": 1})"));
  EXPECT_EQ(lines[1], json::parse(R"({"connection": 1, "service": "qiz.sandboxruntime.ShimProxy",
      "method": "RemoveContainer", "timeout_ns": 35000000000, "metadata": [["trace", "t1"]],
      "request": {"container_id": "c1"}})"));
  // Index 7 is the fourth connection's call, so the dropped and garbled calls before it were
  // recorded too.
  EXPECT_EQ(lines[7]["request"]["container_id"], "c4");
  (void)process.kill(SIGKILL);
  (void)platform::testing::run(io, process.wait());
}

}  // namespace
}  // namespace kelvo::fakes::shim_proxy
