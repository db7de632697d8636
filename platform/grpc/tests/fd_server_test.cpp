/*
 * Runs a real gRPC client against FdServer in one process, using a generic service that echoes raw
 * bytes, so no generated stubs are needed. Connections reach the server as a descriptor passed to
 * adopt() or through a Unix socket listener that serve() accepts from. Each test declares the echo
 * service before the server, because gRPC keeps a pointer to a registered service and the server
 * must go first.
 */
#include "platform/grpc/fd_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/host_tree.hpp"

namespace kelvo::platform::grpc {
namespace {

namespace fs = std::filesystem;

// Answers every call with its own request bytes.
class Echo final : public ::grpc::CallbackGenericService {
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    // Reads and writes take turns on the one buffer, so the next read starts only once the write
    // no longer needs it.
    class Reactor final : public ::grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&buffer_); }
      void OnReadDone(bool ok) override {
        // For a unary call the first read yields the request and the second fails because the
        // client has finished sending, which ends the call.
        if (!ok) return Finish(::grpc::Status::OK);
        StartWrite(&buffer_);
      }
      void OnWriteDone(bool) override { StartRead(&buffer_); }
      // gRPC makes no further calls on a reactor after this one, so it frees what CreateReactor
      // allocated.
      void OnDone() override { delete this; }

     private:
      ::grpc::ByteBuffer buffer_;
    };
    return new Reactor;
  }
};

std::string echo_through(const std::shared_ptr<::grpc::Channel>& channel, const std::string& text) {
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext context;
  // Bounds the blocking wait below: a server that never answers gives an error status after 10
  // seconds instead of a hung test.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::grpc::Slice slice(text);
  ::grpc::ByteBuffer request(&slice, 1);
  ::grpc::ByteBuffer response;
  std::promise<::grpc::Status> done;
  stub.UnaryCall(&context, "/test.Echo/Say", ::grpc::StubOptions(), &request, &response,
                 [&](::grpc::Status status) { done.set_value(std::move(status)); });
  ::grpc::Status status = done.get_future().get();
  if (!status.ok()) return "error: " + status.error_message();
  std::vector<::grpc::Slice> slices;
  (void)response.Dump(&slices);
  std::string out;
  // One message may arrive split over several slices.
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::unique_ptr<FdServer> echo_server(Echo& echo) {
  auto server = FdServer::start([&](::grpc::ServerBuilder& builder) { builder.RegisterCallbackGenericService(&echo); });
  EXPECT_TRUE(server) << server.error().to_string();
  return std::move(*server);
}

TEST(FdServer, ServesABlockingDescriptorHandedToIt) {
  Echo echo;
  auto server = echo_server(echo);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);  // blocking, as accept(2) gives them
  ASSERT_TRUE(server->adopt(pair[0]));
  auto channel = ::grpc::CreateInsecureChannelFromFd("fd", pair[1]);
  EXPECT_EQ(echo_through(channel, "hello"), "hello");
}

TEST(FdServer, AdoptingABadDescriptorFailsClearly) {
  Echo echo;
  auto server = echo_server(echo);
  auto adopted = server->adopt(-1);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().to_string(), "make connection non-blocking: Bad file descriptor (os error 9)");
}

TEST(FdServer, ServesConnectionsFromItsListenerUntilCancelled) {
  const testing::HostTree tree;
  const fs::path& dir = tree.paths().root();
  Echo echo;
  auto server = echo_server(echo);
  boost::asio::io_context io;
  auto acceptor = socket::create_listener(io.get_executor(), (dir / "s.sock").string());
  ASSERT_TRUE(acceptor) << acceptor.error().text;
  async::CancellationToken token;
  // The coroutine refers to the captures inside this lambda object, so the lambda stays a named
  // local that outlives the join below.
  auto serving = [&]() -> Awaitable<void> { co_await server->serve(*acceptor); };
  async::spawn(io.get_executor(), token, "serve", serving());
  std::thread runner([&] { io.run(); });

  for (const char* text : {"one", "two"}) {  // a fresh connection each time
    auto channel = ::grpc::CreateChannel("unix:" + (dir / "s.sock").string(), ::grpc::InsecureChannelCredentials());
    EXPECT_EQ(echo_through(channel, text), text);
  }
  // Once serve() ends, run() has no work left and returns; without the cancel, join() would wait
  // forever.
  token.cancel();
  runner.join();
}

}  // namespace
}  // namespace kelvo::platform::grpc
