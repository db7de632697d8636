// Any bytes as what the peer of a ttrpc connection sends, the first byte
// choosing the side under test: a server with unary, client-streaming and
// bidirectional methods, or a client with a unary call and a server stream
// open. The guest agent and the VM monitor run under the sandbox's control,
// so either side must take whatever arrives: no crash, no leak, and the
// connection ends once the peer's bytes run out.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "platform/async/clock.hpp"
#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/server.hpp"
#include "platform/ttrpc/tests/raw_peer.hpp"

namespace {

namespace asio = boost::asio;
namespace ttrpc = kelvo::platform::ttrpc;
using kelvo::platform::Awaitable;

constexpr const char* kService = "kelvo.fuzz.Echo";

ttrpc::Service echo_service() {
  auto echo_stream = [](const ttrpc::RequestContext&,
                        ttrpc::ServerStream& stream) -> Awaitable<ttrpc::HandlerResult<void>> {
    for (;;) {
      auto message = co_await stream.recv();
      if (!message || !*message) co_return ttrpc::HandlerResult<void>{};
      auto sent = co_await stream.send(std::move(**message));
      if (!sent) co_return ttrpc::HandlerResult<void>{};
    }
  };
  auto count = [](const ttrpc::RequestContext&,
                  ttrpc::ServerStream& stream) -> Awaitable<ttrpc::HandlerResult<std::string>> {
    std::size_t messages = 0;
    for (;;) {
      auto message = co_await stream.recv();
      if (!message || !*message) co_return std::to_string(messages);
      ++messages;
    }
  };
  return ttrpc::Service(kService)
      .unary("Echo",
             [](const ttrpc::RequestContext&, std::string request) -> Awaitable<ttrpc::HandlerResult<std::string>> {
               co_return request;
             })
      .client_streaming("Count", count)
      .server_streaming("Repeat", echo_stream)
      .bidirectional("Chat", echo_stream);
}

void fuzz_server(asio::io_context& io, std::string bytes) {
  kelvo::platform::async::ManualClock clock;
  ttrpc::Server server(io.get_executor(), ttrpc::ServerOptions{&clock, false});
  server.register_service(echo_service());
  ttrpc::Socket peer(io);
  ttrpc::Socket served(io);
  asio::local::connect_pair(peer, served);
  server.serve_connection(std::move(served));
  asio::co_spawn(io, ttrpc::testing::send_then_drain(peer, std::move(bytes)), asio::detached);
  io.run();
}

Awaitable<void> unary_call(ttrpc::Client client) { (void)co_await client.call(kService, "Echo", "ping"); }

Awaitable<void> read_stream(ttrpc::Client client) {
  auto stream =
      co_await client.open_stream(kService, "Repeat", ttrpc::StreamKind::ServerStreaming, ttrpc::CallOptions(), "ping");
  if (!stream) co_return;
  for (;;) {
    auto message = co_await stream->recv();
    if (!message || !*message) co_return;
  }
}

void fuzz_client(asio::io_context& io, std::string bytes) {
  kelvo::platform::async::ManualClock clock;
  ttrpc::Socket peer(io);
  ttrpc::Socket own(io);
  asio::local::connect_pair(peer, own);
  {
    ttrpc::Client client(std::move(own), clock);
    asio::co_spawn(io, unary_call(client), asio::detached);
    asio::co_spawn(io, read_stream(client), asio::detached);
  }
  asio::co_spawn(io, ttrpc::testing::send_then_drain(peer, std::move(bytes)), asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    fuzz_server(io, std::move(bytes));
  } else {
    fuzz_client(io, std::move(bytes));
  }
  return 0;
}
