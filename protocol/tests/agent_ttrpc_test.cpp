/*
 * Exercises the typed ttrpc clients against a real server over a connected pair of local sockets.
 * The fixture registers a fake agent, a fake task service and a typed shim proxy on one server,
 * then gives the tests a single client connection. The agent and task fakes work on raw payload
 * strings, so what the typed clients encode and decode is checked from the far side. The shim
 * proxy goes through the typed service table instead, which also covers how its errors are
 * translated. Tests await each call with run_on on the fixture's thread pool.
 */
#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"

#include <cerrno>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "platform/testing/run.hpp"
#include "platform/ttrpc/server.hpp"

namespace kelvo::protocol {
namespace {

namespace asio = boost::asio;
namespace ttrpc = platform::ttrpc;
using platform::testing::run_on;
using ttrpc::HandlerResult;
using ttrpc::RequestContext;
using ttrpc::ServerStream;
using ttrpc::Status;

// A stand-in agent: a few methods of each kind, answering from the request.
ttrpc::Service fake_agent() {
  // Methods that are absent here are answered as unimplemented, so a test that calls a new agent
  // method and expects a reply must add a handler first.
  return ttrpc::Service(std::string(AgentClient::kService))
      .unary("DebugExec",
             [](const RequestContext&, std::string payload) -> Awaitable<HandlerResult<std::string>> {
               sr::DebugExecRequest request;
               // decode_into yields something true on failure, so this branch is the error path.
               if (decode_into(request, payload)) co_return std::unexpected(Status(ttrpc::Code::InvalidArgument, "bad"));
               sr::DebugExecResponse response;
               // The first argument is read without looking at the count, so a request must carry
               // at least one. "uname" with "-a" comes back as "uname -a".
               response.set_stdout(request.command() + " " + request.args(0));
               co_return response.SerializeAsString();
             })
      .unary("GetBootTimings",
             [](const RequestContext&, std::string) -> Awaitable<HandlerResult<std::string>> {
               // Breaks off inside field 6 (a string of 5 bytes, 2 present).
               co_return std::string("\x08\x01\x32\x05" "ab", 6);
             })
      .unary("SetupSandbox",
             [](const RequestContext&, std::string) -> Awaitable<HandlerResult<std::string>> {
               co_return std::string();  // an empty reply is an empty message
             })
      .server_streaming("ReadLogs",
                        [](const RequestContext&, ServerStream& stream) -> Awaitable<HandlerResult<void>> {
                          // A received value has three states: an error, an empty optional at the
                          // end of the stream, and a message.
                          auto first = co_await stream.recv();
                          sr::ReadLogsRequest request;
                          // The order matters: the error and the end of the stream are ruled out
                          // before the double dereference.
                          if (!first || !*first || decode_into(request, **first)) {
                            co_return std::unexpected(Status(ttrpc::Code::InvalidArgument, "no request"));
                          }
                          // Putting the request's id in front of each chunk shows that the opening
                          // request arrived: id c1 gives "c1:one " and "c1:two".
                          for (const char* chunk : {"one ", "two"}) {
                            sr::ReadLogsResponse response;
                            response.set_data(request.id() + ":" + chunk);
                            (void)co_await stream.send(response.SerializeAsString());
                          }
                          co_return HandlerResult<void>{};
                        })
      .client_streaming("WriteStdin",
                        [](const RequestContext&, ServerStream& stream) -> Awaitable<HandlerResult<std::string>> {
                          std::string all;
                          for (;;) {
                            auto message = co_await stream.recv();
                            if (!message) co_return std::unexpected(Status(ttrpc::Code::Internal, "recv"));
                            // The end of the client's side is an empty optional, not an error, and
                            // is the only normal way out of the loop.
                            if (!*message) break;
                            sr::WriteStdinRequest chunk;
                            (void)decode_into(chunk, **message);
                            all += chunk.data();
                          }
                          // The chunks are compared as one joined text, so a lost, repeated or
                          // reordered one fails the call, and the status message shows what did
                          // arrive.
                          if (all != "hello world") co_return std::unexpected(Status(ttrpc::Code::DataLoss, all));
                          co_return std::string();
                        })
      .bidirectional("StreamYrsCerts",
                     [](const RequestContext&, ServerStream& stream) -> Awaitable<HandlerResult<void>> {
                       // The guest asks; the shim answers.
                       sr::YrsCertSignRequest ask;
                       // The path comes back in the answer and is compared below, which ties the
                       // answer to this request.
                       ask.set_mount_path("/mnt/fs");
                       ask.set_file_system_id("fs-1");
                       (void)co_await stream.send(ask.SerializeAsString());
                       auto answer = co_await stream.recv();
                       sr::YrsCertSignResponse response;
                       // Short-circuiting guards the dereference; the mount path is looked at only
                       // once decoding has succeeded.
                       if (!answer || !*answer || decode_into(response, **answer) ||
                           response.mount_path() != "/mnt/fs") {
                         co_return std::unexpected(Status(ttrpc::Code::InvalidArgument, "wrong answer"));
                       }
                       co_return HandlerResult<void>{};
                     });
}

// The task service the agent serves next to its own.
ttrpc::Service fake_tasks() {
  // Wait is deliberately the sole method of this service here: a test relies on Kill being
  // unknown.
  return ttrpc::Service(std::string(TaskClient::kService))
      .unary("Wait", [](const RequestContext&, std::string payload) -> Awaitable<HandlerResult<std::string>> {
        task::WaitRequest request;
        (void)decode_into(request, payload);
        task::WaitResponse response;
        // An id other than c1 gives 0, the field's default, so 3 in the reply proves that the id
        // was decoded and the answer travelled back.
        response.set_exit_status(request.id() == "c1" ? 3 : 0);
        co_return response.SerializeAsString();
      });
}

// The shim side of the extension service, failing in the ways callers must tell apart.
class FailingShimProxy final : public ShimProxyService {
 public:
  Awaitable<TtrpcResult<sr::LoadImageResponse>> load_image(const RequestContext&, sr::LoadImageRequest) override {
    // The field is read and copied when the call runs, so a test can choose a new failure between
    // calls.
    co_return std::unexpected(load_image_failure);
  }
  Awaitable<TtrpcResult<sr::GetStorageStatsResponse>> get_storage_stats(const RequestContext&,
                                                                        sr::GetStorageStatsRequest request) override {
    sr::GetStorageStatsResponse response;
    // One entry per requested id, in request order and with a fixed size, so a test can check both
    // the count and the order.
    for (const auto& id : request.container_ids()) {
      auto* stats = response.add_stats();
      stats->set_container_id(id);
      stats->set_used_bytes(4096);
    }
    co_return response;
  }
  Awaitable<TtrpcResult<sr::InitGuestMetadataResponse>> init_guest_metadata(
      const RequestContext&, sr::InitGuestMetadataRequest request) override {
    // An unset submessage is told apart from one that is present but empty; only the former is
    // refused.
    if (!request.has_request()) {
      co_return std::unexpected(
          TtrpcError::rpc_status(Status(ttrpc::Code::InvalidArgument, "inner request is required")));
    }
    co_return sr::InitGuestMetadataResponse();
  }
  Awaitable<TtrpcResult<sr::UpdateGuestMetadataResponse>> update_guest_metadata(
      const RequestContext&, sr::UpdateGuestMetadataRequest) override {
    co_return sr::UpdateGuestMetadataResponse();
  }
  Awaitable<TtrpcResult<sr::GetSandboxMetricsResponse>> get_sandbox_metrics(const RequestContext&,
                                                                            sr::GetSandboxMetricsRequest) override {
    co_return sr::GetSandboxMetricsResponse();
  }
  Awaitable<TtrpcResult<sr::RemoveContainerResponse>> remove_container(const RequestContext&,
                                                                       sr::RemoveContainerRequest) override {
    co_return sr::RemoveContainerResponse();
  }

  // The default is a local system error rather than a status, so it has to be translated on its
  // way to the caller.
  TtrpcError load_image_failure = TtrpcError::os(ENOENT);
};

// Gives each test its own server, thread pool and connection, so nothing carries over from one
// test to the next.
class TypedClients : public ::testing::Test {
 protected:
  TypedClients() {
    // The services are registered before the connection is served, so no call can arrive ahead of
    // them.
    server_.register_service(fake_agent());
    server_.register_service(fake_tasks());
    server_.register_service(create_shim_proxy(shim_proxy_));
    ttrpc::Socket client_end(pool_.get_executor());
    ttrpc::Socket server_end(pool_.get_executor());
    // The pair is connected in memory by the system, without a listening address, so tests cannot
    // collide over a path.
    asio::local::connect_pair(client_end, server_end);
    server_.serve_connection(std::move(server_end));
    // The client is created only now because it takes over a socket that must already be
    // connected; hence the optional.
    connection_.emplace(std::move(client_end));
  }

  ~TypedClients() override {
    // The fixture's client goes before the join, which waits until the pool has run out of work. A
    // connection still open could keep reads pending and the join waiting.
    connection_.reset();
    pool_.join();
  }

  // Shared with the registered service table, so a change a test makes through this pointer is
  // seen by the running service.
  std::shared_ptr<FailingShimProxy> shim_proxy_ = std::make_shared<FailingShimProxy>();
  // Declared before the server, whose initialiser takes this pool's executor. Members are
  // destroyed in reverse, so the server and the connection are gone before the pool is.
  asio::thread_pool pool_{2};
  ttrpc::Server server_{pool_.get_executor()};
  std::optional<ttrpc::Client> connection_;
};

// Covers a reply with content and one of zero bytes, which protobuf decodes as a message with its
// fields at their defaults.
TEST_F(TypedClients, UnaryCallsDecodeRepliesIncludingEmptyOnes) {
  AgentClient agent(*connection_);
  sr::DebugExecRequest request;
  request.set_command("uname");
  request.add_args("-a");
  // The time-out is in nanoseconds, so this is 5 seconds.
  auto reply = run_on(pool_.get_executor(), agent.debug_exec(Context(5'000'000'000), request));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->stdout(), "uname -a");

  auto empty = run_on(pool_.get_executor(), agent.setup_sandbox(Context(), sr::SetupSandboxRequest()));
  EXPECT_TRUE(empty) << empty.error().to_string();
}

// The call itself succeeds on the wire and only decoding fails, so the error is of kind Others and
// not a status from the server.
TEST_F(TypedClients, TruncatedReplyIsAnUnpackError) {
  AgentClient agent(*connection_);
  auto reply = run_on(pool_.get_executor(), agent.get_boot_timings(Context(), sr::GetBootTimingsRequest()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), TtrpcError::Kind::Others);
  EXPECT_TRUE(reply.error().text().starts_with("Unpack get error ")) << reply.error().text();
}

TEST_F(TypedClients, RequestOverTheTransportCapIsRefusedBeforeSending) {
  AgentClient agent(*connection_);
  sr::WriteFileRequest request;
  request.set_path("/etc/big");
  // The content alone is 4194305 bytes, one over the limit of 4194304. The path and the field
  // headers add a few more, so the test compares just the leading digits of the length.
  request.set_content(std::string(4 * 1024 * 1024 + 1, 'x'));
  auto reply = run_on(pool_.get_executor(), agent.write_file(Context(), request));
  ASSERT_FALSE(reply);
  ASSERT_EQ(reply.error().kind(), TtrpcError::Kind::RpcStatus);
  // The fake agent has no such method, so this code also shows that the size was the reason for
  // the refusal and not the missing handler.
  EXPECT_TRUE(reply.error().status().is(ttrpc::Code::ResourceExhausted));
  EXPECT_TRUE(reply.error().status().message.starts_with("message length 41943"));
  EXPECT_TRUE(reply.error().status().message.ends_with(" exceed maximum message size of 4194304"));
}

// Runs server streaming, client streaming and a bidirectional stream one after the other and
// records a line for each thing seen; a single comparison at the end checks content and order.
TEST_F(TypedClients, EachStreamingKindWorksThroughTheTypedClient) {
  AgentClient agent(*connection_);
  // The closure has a name because the coroutine reaches its captures through it, so it must
  // outlive the run. Failures are returned as text, since gtest's ASSERT macros use a plain
  // return, which a coroutine does not allow; the text then shows up in the final comparison.
  auto exercise = [&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;

    sr::ReadLogsRequest logs_request;
    logs_request.set_id("c1");
    auto logs = co_await agent.read_logs(Context(), logs_request);
    if (!logs) co_return std::vector<std::string>{logs.error().to_string()};
    for (;;) {
      // The same three states as on the server: an error, the end of the stream, or a chunk.
      auto chunk = co_await logs->recv();
      if (!chunk) co_return std::vector<std::string>{chunk.error().to_string()};
      if (!*chunk) break;
      seen.push_back((*chunk)->data());
    }

    auto stdin_stream = co_await agent.write_stdin(Context());
    if (!stdin_stream) co_return std::vector<std::string>{stdin_stream.error().to_string()};
    // The space is a chunk of its own, so the server gets "hello world" only if all three arrive
    // in order.
    for (const char* part : {"hello", " ", "world"}) {
      sr::WriteStdinRequest chunk;
      chunk.set_container_id("c1");
      chunk.set_data(part);
      (void)co_await stdin_stream->send(chunk);
    }
    // Closing the sending side is what ends the server's receive loop; without it the server would
    // go on waiting and no reply would come.
    auto written = co_await stdin_stream->close_and_recv();
    seen.push_back(written ? "stdin written" : written.error().to_string());

    auto certs = co_await agent.stream_yrs_certs(Context());
    if (!certs) co_return std::vector<std::string>{certs.error().to_string()};
    // The server speaks first on this stream, so the client has to receive before it sends.
    auto ask = co_await certs->recv();
    if (!ask || !*ask) co_return std::vector<std::string>{"no sign request"};
    seen.push_back((*ask)->file_system_id());
    sr::YrsCertSignResponse answer;
    // Echoes the path from the request, since the fake agent refuses an answer with a different
    // one.
    answer.set_mount_path((*ask)->mount_path());
    // The length is given because the second byte is zero; without it the string would stop after
    // the first byte.
    answer.set_authorization(std::string("\x30\x00", 2));
    (void)co_await certs->send(answer);
    (void)co_await certs->close_send();
    // After a good answer the server returns, so an empty optional is expected here. A refused
    // answer would appear as the error's text instead.
    auto end = co_await certs->recv();
    seen.push_back(end ? (*end ? "more?" : "certs ended") : end.error().to_string());
    co_return seen;
  };
  EXPECT_EQ(run_on(pool_.get_executor(), exercise()),
            (std::vector<std::string>{"c1:one ", "c1:two", "stdin written", "fs-1", "certs ended"}));
}

// Two typed clients are built from one ttrpc client, and calls to both services are mixed on its
// connection.
TEST_F(TypedClients, TaskAndAgentServicesShareOneConnection) {
  AgentClient agent(*connection_);
  TaskClient tasks(*connection_);
  task::WaitRequest wait;
  wait.set_id("c1");
  auto waited = run_on(pool_.get_executor(), tasks.wait(Context(), wait));
  ASSERT_TRUE(waited) << waited.error().to_string();
  EXPECT_EQ(waited->exit_status(), 3u);
  auto unknown = run_on(pool_.get_executor(), tasks.kill(Context(), task::KillRequest()));
  ASSERT_FALSE(unknown);
  // The task service is registered but has no Kill, so the status names the method and not the
  // service.
  EXPECT_EQ(unknown.error().status(), Status(ttrpc::Code::Unimplemented, "method Kill"));
  sr::DebugExecRequest debug;
  debug.set_command("true");
  // The fake handler reads the first argument, so one is needed even though the test ignores the
  // output.
  debug.add_args("x");
  // Shows that the connection is still usable after the failed call before it.
  EXPECT_TRUE(run_on(pool_.get_executor(), agent.debug_exec(Context(), debug)));
}

TEST_F(TypedClients, ShimProxyErrorsReachTheCaller) {
  ShimProxyClient shim(*connection_);
  // A default request leaves the inner one unset, which the proxy answers with a status; code and
  // message must arrive unchanged.
  auto missing = run_on(pool_.get_executor(), shim.init_guest_metadata(Context(), sr::InitGuestMetadataRequest()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), Status(ttrpc::Code::InvalidArgument, "inner request is required"));

  auto local = run_on(pool_.get_executor(), shim.load_image(Context(), sr::LoadImageRequest()));
  ASSERT_FALSE(local);
  // ENOENT is the proxy's default failure. It is not a status, so the caller sees Unknown with the
  // error's symbolic name as the message.
  EXPECT_EQ(local.error().status(), Status(ttrpc::Code::Unknown, "Os(ENOENT)"));

  sr::GetStorageStatsRequest stats_request;
  stats_request.add_container_ids("a");
  stats_request.add_container_ids("b");
  auto stats = run_on(pool_.get_executor(), shim.get_storage_stats(Context(), stats_request));
  ASSERT_TRUE(stats) << stats.error().to_string();
  ASSERT_EQ(stats->stats_size(), 2);
  // Index 1 is the second id asked for, so this checks the order as well as the content.
  EXPECT_EQ(stats->stats(1).container_id(), "b");
  EXPECT_EQ(stats->stats(1).used_bytes(), 4096u);
}

TEST_F(TypedClients, ShimProxyFailuresOtherThanAStatusArriveAsUnknownWithTheirDebugForm) {
  // Pairs each local failure with the exact message the caller should get. The second case has
  // quotes and a newline in its text, which must arrive escaped.
  const std::pair<TtrpcError, std::string> cases[] = {
      {TtrpcError::others("x"), R"(Others("x"))"},
      {TtrpcError::others("say \"hi\"\n"), R"(Others("say \"hi\"\n"))"},
      {TtrpcError::eof(), "Eof"},
      {TtrpcError::local_closed(), "LocalClosed"},
      {TtrpcError::remote_closed(), "RemoteClosed"},
      {TtrpcError::socket("refused"), R"(Socket("refused"))"},
      {TtrpcError::os(EPIPE), "Os(EPIPE)"},
  };
  ShimProxyClient shim(*connection_);
  for (const auto& [failure, message] : cases) {
    // Set while no call is running, because the previous one was awaited to its end; the handler
    // reads this field on a pool thread.
    shim_proxy_->load_image_failure = failure;
    auto reply = run_on(pool_.get_executor(), shim.load_image(Context(), sr::LoadImageRequest()));
    ASSERT_FALSE(reply) << message;
    // Whatever kind the failure had inside the proxy, the caller gets a status, so the original
    // kind survives only in the message.
    ASSERT_EQ(reply.error().kind(), TtrpcError::Kind::RpcStatus) << message;
    EXPECT_EQ(reply.error().status(), Status(ttrpc::Code::Unknown, message));
  }
}

}  // namespace
}  // namespace kelvo::protocol
