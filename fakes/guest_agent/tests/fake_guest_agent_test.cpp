#include <stdlib.h>

#include <filesystem>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/guest_agent/script.hpp"
#include "fakes/guest_agent/testing/agent_process.hpp"
#include "fakes/vm_monitor/vsock_relay.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/run.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"

namespace kelvo::fakes::guest_agent {
namespace {

namespace asio = boost::asio;
namespace ttrpc = platform::ttrpc;
namespace sr = qiz::sandboxruntime;
using platform::Awaitable;
using testing::AgentProcess;

// Carries the socket out together with the relay's answer, so that a successful connection can go
// on to carry ttrpc.
struct Handshake {
  Handshake(ttrpc::Socket s, std::string r) : socket(std::move(s)), reply(std::move(r)) {}
  ttrpc::Socket socket;
  std::string reply;  // up to the newline, or what came before the end of stream
};

// Talks to the guest agent the way the shim does: through the VM's vsock
// socket, which the VM monitor stand-in relays to the agent stand-in.
class FakeGuestAgentTest : public ::testing::Test {
 protected:
  static std::filesystem::path make_dir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-fake-agent-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  FakeGuestAgentTest() {
    ::setenv("KELVO_FAKE_GUEST_AGENT", agent_socket_.c_str(), 1);
    // Runs on io_, so connections through the relay stand still whenever no test code is running
    // that context.
    vm_monitor::start_vsock_relay(io_.get_executor(), vsock_.native());
  }
  // Agents are locals of the test body and are gone before the fixture is destroyed, so the
  // directory is removed last.
  ~FakeGuestAgentTest() override { std::filesystem::remove_all(dir_); }

  // Socket and record paths are the same for every agent of a test, so a restarted agent is
  // reached the same way and adds to the same records.
  AgentProcess start_agent(const std::string& script) {
    return AgentProcess::start(io_, agent_socket_, script, record_);
  }

  Handshake handshake(const std::string& request) {
    // Capturing by reference is sound because run returns only after the coroutine has finished,
    // while `request` and the lambda still exist.
    auto work = [&]() -> Awaitable<Handshake> {
      ttrpc::Socket socket(io_);
      co_await socket.async_connect(asio::local::stream_protocol::endpoint(vsock_.native()), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      std::string reply;
      // as_tuple delivers an end of stream as a value instead of an exception. A connection closed
      // without an answer thus gives an empty reply, which the relay test checks for.
      co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), '\n', asio::as_tuple(asio::use_awaitable));
      co_return Handshake(std::move(socket), std::move(reply));
    };
    return platform::testing::run(io_, work());
  }

  // Both services on one connection through the relay.
  std::pair<protocol::AgentClient, protocol::TaskClient> connect() {
    auto connected = handshake("CONNECT 1024\n");
    EXPECT_TRUE(connected.reply.starts_with("OK ")) << connected.reply;
    // The two service clients share this one ttrpc client, so calls to either are recorded under
    // the same connection number.
    ttrpc::Client client(std::move(connected.socket));
    return {protocol::AgentClient(client), protocol::TaskClient(client)};
  }

  // Drives io_ until `work` is done and returns its result; a coroutine spawned earlier on io_
  // advances during this time too.
  template <class T>
  T run(Awaitable<T> work) {
    return platform::testing::run(io_, std::move(work));
  }

  asio::io_context io_;
  // The paths below are built from dir_, and members are initialised in declaration order, so dir_
  // has to stay above them.
  std::filesystem::path dir_ = make_dir();
  std::filesystem::path agent_socket_ = dir_ / "agent.sock";
  std::filesystem::path vsock_ = dir_ / "vm.vsock";
  std::filesystem::path record_ = dir_ / "agent.jsonl";
  // Left at its defaults, which the first test sees recorded as a zero timeout and empty metadata.
  protocol::Context context_;
};

TEST_F(FakeGuestAgentTest, AnswersDebugExecAsScriptedThroughTheRelayAndRecordsTheRequest) {
  auto agent = start_agent(R"({"DebugExec": {"reply": {"exit_code": 0, "stdout": "bin\netc\nproc\n"}}})");
  auto [client, task] = connect();
  sr::DebugExecRequest request;
  request.set_command("ls");
  request.add_args("/");
  auto reply = run(client.debug_exec(context_, request));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->stdout(), "bin\netc\nproc\n");

  // Read without retrying: the record is expected to be in the file by the time the reply has
  // arrived.
  const auto records = testing::read_records(record_);
  ASSERT_EQ(records.size(), 1u);
  // Both sides are parsed into plain json, so this checks keys and values but not the order in
  // which the keys were written.
  EXPECT_EQ(records[0], nlohmann::json::parse(R"({"connection":1,"service":"qiz.sandboxruntime.Agent",)"
                                              R"("method":"DebugExec","timeout_ns":0,"metadata":[],)"
                                              R"("request":{"command":"ls","args":["/"]}})"));
}

TEST_F(FakeGuestAgentTest, RelayClosesPortsOtherThanTheAgentsUnanswered) {
  auto agent = start_agent("");
  // An empty reply means the relay closed the connection without sending "OK". The first request
  // names another port, the second is no CONNECT at all.
  EXPECT_EQ(handshake("CONNECT 52\n").reply, "");
  EXPECT_EQ(handshake("HELLO\n").reply, "");
}

TEST_F(FakeGuestAgentTest, UsesStepsInOrderAndRepeatsTheLast) {
  // Neither step has a "match", so both land in one list: the first call takes the error, the
  // second the pid.
  auto agent =
      start_agent(R"({"State": [{"error": {"code": "NOT_FOUND", "message": "no such task"}}, {"reply": {"pid": 7}}]})");
  auto [client, task] = connect();
  containerd::task::v2::StateRequest request;
  request.set_id("c1");
  auto first = run(task.state(context_, request));
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().kind(), ttrpc::TtrpcError::Kind::RpcStatus);
  EXPECT_EQ(first.error().status(), ttrpc::Status(ttrpc::Code::NotFound, "no such task"));
  // The first round takes the second step; the second round shows that this last step repeats.
  for (int i = 0; i < 2; ++i) {
    auto later = run(task.state(context_, request));
    ASSERT_TRUE(later) << later.error().to_string();
    EXPECT_EQ(later->pid(), 7u);
  }
  // Unscripted methods answer with an empty response.
  auto unscripted = run(client.get_boot_timings(context_, sr::GetBootTimingsRequest()));
  EXPECT_TRUE(unscripted) << unscripted.error().to_string();
}

TEST_F(FakeGuestAgentTest, DropsTheCallersConnectionOnly) {
  // The second step, `{}`, is a plain success with an empty response, so the next Stats call is
  // answered.
  auto agent = start_agent(R"({"Stats": [{"do": "drop"}, {}]})");
  auto [client, task] = connect();
  auto dropped = run(task.stats(context_, containerd::task::v2::StatsRequest()));
  ASSERT_FALSE(dropped);
  // A status would mean that the agent had answered; a dropped connection has to surface as
  // another kind of error.
  EXPECT_NE(dropped.error().kind(), ttrpc::TtrpcError::Kind::RpcStatus);

  // A new connection is needed after the drop. The position in the script belongs to the agent
  // process, not to the connection, so this call gets the second step.
  auto [client2, task2] = connect();
  auto answered = run(task2.stats(context_, containerd::task::v2::StatsRequest()));
  EXPECT_TRUE(answered) << answered.error().to_string();
}

TEST_F(FakeGuestAgentTest, GarblesRepliesWhenScripted) {
  auto agent = start_agent(R"({"State": {"do": "garble"}, "WatchOomEvents": {"do": "garble"}})");
  auto [client, task] = connect();
  // For a single reply the undecodable bytes fail the call itself.
  auto state = run(task.state(context_, containerd::task::v2::StateRequest()));
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().to_string().starts_with("ttrpc err: Unpack get error ")) << state.error().to_string();

  auto events = run(client.watch_oom_events(context_, sr::WatchOomEventsRequest()));
  // Opening the stream still succeeds; the garbled item shows up at the first recv, with a
  // different error text.
  ASSERT_TRUE(events) << events.error().to_string();
  auto event = run(events->recv());
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().to_string(), "ttrpc err: Decode message failed.");
}

TEST_F(FakeGuestAgentTest, DiesWhenScriptedAndServesAgainWhenRestarted) {
  auto agent = start_agent(R"({"Shutdown": {"do": "die"}})");
  auto [client, task] = connect();
  // The process ends before it answers, so the caller sees an error and no reply.
  auto died = run(task.shutdown(context_, containerd::task::v2::ShutdownRequest()));
  EXPECT_FALSE(died);
  // The scripted death has its own exit status, 3, which tells it apart from a normal end and from
  // a signal.
  EXPECT_EQ(agent.wait_for_exit(), kDieStatus);

  // Started without a script on the same socket path; the relay from the fixture keeps running and
  // reaches the new process.
  auto again = start_agent("");
  auto [client2, task2] = connect();
  auto answered = run(task2.state(context_, containerd::task::v2::StateRequest()));
  EXPECT_TRUE(answered) << answered.error().to_string();
  // Both processes appended to the one record file, each numbering its own connections.
  const auto records = testing::read_records(record_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["method"], "Shutdown");
  EXPECT_EQ(records[1]["method"], "State");
  EXPECT_EQ(records[1]["connection"], 1);
}

TEST_F(FakeGuestAgentTest, StreamsScriptedRepliesThenEndsTheStream) {
  auto agent = start_agent(R"({"WatchOomEvents": {"reply": [{"container_id": "c1"}, {"container_id": "c2"}]}})");
  auto [client, task] = connect();
  // Opening and reading share one coroutine, so a single run covers the whole life of the stream.
  auto receive_all = [&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> ids;
    auto stream = co_await client.watch_oom_events(context_, sr::WatchOomEventsRequest());
    if (!stream) co_return ids;
    for (;;) {
      auto event = co_await stream->recv();
      // The outer test catches an error, the inner one the regular end of the stream. Both stop
      // the loop, so the comparison below is about the received items.
      if (!event || !*event) break;
      ids.push_back((*event)->container_id());
    }
    co_return ids;
  };
  EXPECT_EQ(run(receive_all()), (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(FakeGuestAgentTest, RecordsEachStreamedRequestThenReplies) {
  auto agent = start_agent("");
  auto [client, task] = connect();
  auto send_all = [&]() -> Awaitable<bool> {
    auto stream = co_await client.write_stdin(context_);
    if (!stream) co_return false;
    for (const char* data : {"one", "two"}) {
      sr::WriteStdinRequest message;
      message.set_container_id("c1");
      message.set_data(data);
      auto sent = co_await stream->send(message);
      if (!sent) co_return false;
    }
    // Closes the sending side and waits for the one reply. That reply comes after both messages
    // were taken in, so the records can be read without polling.
    auto reply = co_await stream->close_and_recv();
    co_return reply.has_value();
  };
  EXPECT_TRUE(run(send_all()));
  const auto records = testing::read_records(record_);
  ASSERT_EQ(records.size(), 2u);
  // One record per message, in sending order: "one" is b25l and "two" is dHdv.
  EXPECT_EQ(records[0]["request"]["data"], "b25l");  // bytes are base64 in protobuf JSON
  EXPECT_EQ(records[1]["request"]["data"], "dHdv");
}

TEST_F(FakeGuestAgentTest, RecordsTheOpeningOfABidirectionalStreamThenItsMessages) {
  auto agent = start_agent("");
  auto [client, task] = connect();
  auto open_and_answer = [&]() -> Awaitable<bool> {
    auto stream = co_await client.stream_yrs_certs(context_);
    if (!stream) co_return false;
    // On this stream the client sends the Response type, since it is the guest that asks.
    sr::YrsCertSignResponse answer;
    answer.set_mount_path("/m");
    auto sent = co_await stream->send(answer);
    co_return sent.has_value();
  };
  EXPECT_TRUE(run(open_and_answer()));
  auto records = testing::read_records(record_);
  // No reply tells the test when the message was recorded, so it polls up to 100 times, 10 ms
  // apart, about one second in all. Sleeping through run also drives the relay, which may still
  // have to forward the message.
  for (int i = 0; i < 100 && records.size() < 2; ++i) {
    run(platform::async::real_clock().sleep(std::chrono::milliseconds(10)));
    records = testing::read_records(record_);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["method"], "StreamYrsCerts");
  EXPECT_EQ(records[0]["opened"], true);
  EXPECT_EQ(records[0]["request"], nlohmann::json::object());
  // The key is absent from message records, not false, so its presence alone marks an opening.
  EXPECT_FALSE(records[1].contains("opened"));
  EXPECT_EQ(records[1]["request"]["mount_path"], "/m");
}

TEST_F(FakeGuestAgentTest, MatchesStepsToTheRequestsFields) {
  // Gives two lists: id "c1" with an empty exec_id holds 1 and then 3, and id "c1" with any
  // exec_id holds 2. The stricter list comes first in the script; in the other order the looser
  // one would take every call for "c1".
  auto agent = start_agent(R"({"Wait": [{"match": {"id": "c1", "exec_id": ""}, "reply": {"exit_status": 1}},
                                        {"match": {"id": "c1"}, "reply": {"exit_status": 2}},
                                        {"match": {"id": "c1", "exec_id": ""}, "reply": {"exit_status": 3}}]})");
  auto [client, task] = connect();
  struct Case {
    std::string id;
    std::string exec_id;
    std::uint32_t status;  // 0: unscripted, an empty reply
  };
  // The init process takes its own list in order; the exec falls to the
  // looser one; another container matches neither.
  const Case cases[] = {{"c1", "", 1}, {"c1", "e1", 2}, {"c1", "", 3}, {"c1", "", 3}, {"c2", "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.exec_id);
    containerd::task::v2::WaitRequest request;
    request.set_id(c.id);
    request.set_exec_id(c.exec_id);
    auto reply = run(task.wait(context_, request));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->exit_status(), c.status);
  }
}

TEST_F(FakeGuestAgentTest, HeldCallsAnswerAsTheControlCommandsSay) {
  auto agent = start_agent(R"({"Wait": {"do": "hold"}, "WatchOomEvents": {"do": "hold"}})");
  auto [client, task] = connect();
  // `id` is taken by value so that it lives in the coroutine's frame. The captures live in the
  // lambda object instead, which must outlast the call for "c1" that stays pending below.
  auto wait_for = [&](std::string id) -> Awaitable<ttrpc::TtrpcResult<containerd::task::v2::WaitResponse>> {
    containerd::task::v2::WaitRequest request;
    request.set_id(std::move(id));
    co_return co_await task.wait(context_, request);
  };
  // A command that comes before its call waits for it.
  agent.control({{"method", "Wait"}, {"match", {{"id", "c2"}}}, {"reply", {{"exit_status", 137}}}});
  // Only queues the call. It starts when the next line runs io_, and then stays held while the
  // call for "c2" completes.
  auto c1 = boost::asio::co_spawn(io_, wait_for("c1"), boost::asio::use_future);
  auto c2 = run(wait_for("c2"));
  ASSERT_TRUE(c2) << c2.error().to_string();
  EXPECT_EQ(c2->exit_status(), 137u);
  // The command named "c2", so the call for "c1" has to be pending still. Waiting zero seconds
  // just asks for the future's state.
  EXPECT_EQ(c1.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  agent.control({{"method", "Wait"}, {"match", {{"id", "c1"}}}, {"error", {{"code", "NOT_FOUND"}}}});
  // A context that has stopped returns from its run functions at once; restarting it lets the loop
  // below do work again.
  io_.restart();
  // Bounds the wait, so a call that is never released fails the test after ten seconds instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (c1.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    // At most 10 ms per turn, so that the deadline is looked at even when nothing happens on io_.
    io_.run_one_for(std::chrono::milliseconds(10));
  }
  // Has to hold before get(): on a pending future get() would block this thread, the one that runs
  // io_, forever.
  ASSERT_EQ(c1.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto refused = c1.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), ttrpc::Status(ttrpc::Code::NotFound, ""));

  // A held stream sends each command's items and stays open until one ends it.
  auto events = run(client.watch_oom_events(context_, sr::WatchOomEventsRequest()));
  ASSERT_TRUE(events) << events.error().to_string();
  for (const char* id : {"c1", "c2"}) {
    const nlohmann::json item = {{"container_id", id}};
    // "reply" is a list here because the method streams its replies, the same rule as in a script.
    agent.control({{"method", "WatchOomEvents"}, {"reply", nlohmann::json::array({item})}});
    auto event = run(events->recv());
    ASSERT_TRUE(event && *event);
    EXPECT_EQ((*event)->container_id(), id);
  }
  // The error ends the held stream, and the next recv reports it with the code and message of the
  // command.
  agent.control({{"method", "WatchOomEvents"}, {"error", {{"code", "UNAVAILABLE"}, {"message", "bye"}}}});
  auto ended = run(events->recv());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().status(), ttrpc::Status(ttrpc::Code::Unavailable, "bye"));

  // A command has to settle a held call, so it may not ask to hold again; the refusal comes back
  // as an exception from control.
  EXPECT_THROW(agent.control({{"method", "Wait"}, {"do", "hold"}}), std::runtime_error);
  EXPECT_THROW(agent.control({{"method", "Frobnicate"}}), std::runtime_error);
}

// Each case is parsed in this process, without an agent. Expected texts are compared in full,
// including the method name that parse puts before a step's error. "CgH" fails as base64 because
// its three characters are no multiple of four.
TEST(FakeGuestAgentScriptTest, RejectsScriptsThatDoNotFitTheServices) {
  const struct {
    const char* script;
    const char* error;
  } cases[] = {
      {R"([])", "script is not a JSON object"},
      {R"({"Frobnicate": {}})", "no such method: Frobnicate"},
      {R"({"State": {"answer": {}}})", "State: unknown key \"answer\""},
      {R"({"State": {"do": "explode"}})", "State: unknown \"do\": explode"},
      {R"({"State": {"error": {"code": "NOPE"}}})", "State: not a failing status code: \"NOPE\""},
      {R"({"State": {"error": {"code": 0}}})", "State: not a failing status code: 0"},
      {R"({"State": {"reply": [{}]}})", "State: \"reply\" is one message"},
      {R"({"WatchOomEvents": {"reply": {}}})", "WatchOomEvents: \"reply\" of a reply stream is a list"},
      {R"({"WatchOomEvents": {"reply": ["CgH"]}})",
       "WatchOomEvents: a \"reply\" string is base64: invalid input length 3"},
      {R"({"State": []})", "State: no steps"},
      {R"({"State": {"match": "c1"}})", "State: \"match\" is an object of request fields"},
  };
  for (const auto& c : cases) {
    auto script = Script::parse(c.script);
    ASSERT_FALSE(script) << c.script;
    EXPECT_EQ(script.error().to_string(), c.error) << c.script;
  }
  // Compared by its beginning only: the method and message type come from this code, the rest is
  // protobuf's own wording.
  auto bad_field = Script::parse(R"({"State": {"reply": {"no_such_field": 1}}})");
  ASSERT_FALSE(bad_field);
  EXPECT_TRUE(bad_field.error().to_string().starts_with("State: containerd.task.v2.StateResponse: "))
      << bad_field.error().to_string();
}

}  // namespace
// What a reply stream of output chunks carried, and how it ended.
struct Received {
  // Chunks joined in order of arrival, so the boundaries between them are not kept.
  std::string data;
  std::string end;  // "eof" or the error's text
};

// Takes the client and id by value, so the coroutine holds its own copies however long it is
// suspended. It reports a failure in `end` instead of returning an error, which lets callers check
// data and ending together.
Awaitable<Received> receive_logs(protocol::AgentClient client, std::string id) {
  sr::ReadLogsRequest request;
  request.set_id(std::move(id));
  Received received;
  auto stream = co_await client.read_logs(protocol::Context(), request);
  if (!stream) co_return Received{"", stream.error().to_string()};
  for (;;) {
    auto chunk = co_await stream->recv();
    // An error may follow good chunks, so what arrived before it is returned as well.
    if (!chunk) {
      received.end = chunk.error().to_string();
      co_return received;
    }
    // A successful result without a message is the regular end of the stream.
    if (!*chunk) {
      received.end = "eof";
      co_return received;
    }
    received.data += (*chunk)->data();
  }
}

TEST_F(FakeGuestAgentTest, ControlCommandsFeedTheReplyStreamOfTheirRequestOnly) {
  auto agent = start_agent("");
  auto [client, task] = connect();
  // `item` is a copy, so the keys that pick the stream can be added to it: "feed" names the
  // method, "request" the fields its call must carry.
  const auto feed = [&](const std::string& id, nlohmann::json item) {
    item["feed"] = "ReadLogs";
    item["request"] = {{"id", id}};
    agent.control(item);
  };
  // Queued before the call arrives; "aGk=" and "IHRoZXJl" are "hi" and " there".
  feed("c1", {{"reply", {{"data", "aGk="}}}});
  // Commands for the two ids are interleaved on purpose: each stream must get its own items, in
  // order, and none of the other's.
  feed("c2", {{"reply", {{"data", "IHRoZXJl"}}}});
  feed("c1", {{"reply", {{"data", "IHRoZXJl"}}}});
  feed("c1", {{"end", true}});
  feed("c2", {{"error", {{"code", "UNAVAILABLE"}, {"message", "gone"}}}});
  const auto c1 = run(receive_logs(client, "c1"));
  EXPECT_EQ(c1.data, "hi there");
  EXPECT_EQ(c1.end, "eof");
  // Data queued ahead of the error is still delivered, and the error then ends the stream.
  const auto c2 = run(receive_logs(client, "c2"));
  EXPECT_EQ(c2.data, " there");
  // Searches for the message alone, since the error's text has more around it.
  EXPECT_NE(c2.end.find("gone"), std::string::npos) << c2.end;

  EXPECT_THROW(agent.control({{"feed", "State"}, {"end", true}}), std::runtime_error);  // not a reply stream
  // Names a valid stream but brings no reply, end or error, so there is nothing to feed.
  EXPECT_THROW(agent.control({{"feed", "ReadLogs"}, {"request", {{"id", "c1"}}}}), std::runtime_error);
}

TEST_F(FakeGuestAgentTest, GeneratesOutputOfTheScriptedLengthInChunks) {
  // 40 bytes in chunks of 16 make two full chunks and a last one of 8.
  auto agent = start_agent(R"({"ReadLogs": {"generate": {"bytes": 40, "chunk": 16}}})");
  auto [client, task] = connect();
  const auto logs = run(receive_logs(client, "c1"));
  // The 16-digit pattern runs on across chunks: twice in full, then its first 8 digits, ending in
  // 7.
  EXPECT_EQ(logs.data, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(logs.end, "eof");
  // State returns a single reply, so it has no stream to generate into.
  EXPECT_FALSE(Script::parse(R"({"State": {"generate": {"bytes": 1, "chunk": 1}}})"));
  // A chunk of 0 would never get any nearer to the wanted length, so it is refused while parsing.
  EXPECT_FALSE(Script::parse(R"({"ReadLogs": {"generate": {"bytes": 1, "chunk": 0}}})"));
}

}  // namespace kelvo::fakes::guest_agent
