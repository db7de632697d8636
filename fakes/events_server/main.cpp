// A stand-in for containerd's ttrpc events service, for tests:
//
//   fake-containerd-events --socket PATH --record FILE [--fail-with CODE:MESSAGE]
//
// Serves containerd.services.events.ttrpc.v1.Events on the Unix socket PATH
// and appends one JSON line per forwarded envelope to FILE. With --fail-with
// every call is recorded and then answered with that status. Prints "ready"
// on standard output once it accepts connections, then serves until killed.
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "fakes/command_line/stand_in_flags.hpp"
#include "fakes/events_server/events_service.hpp"
#include "fakes/events_server/recorder.hpp"
#include "platform/ttrpc/server.hpp"
#include "platform/ttrpc/socket.hpp"

namespace {

namespace asio = boost::asio;
namespace events = kelvo::fakes::events_server;
namespace ttrpc = kelvo::platform::ttrpc;

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::string record;
  std::string fail_with;
  kelvo::fakes::StandInFlags flags("fake-containerd-events", "--socket PATH --record FILE [--fail-with CODE:MESSAGE]");
  flags.add_required("socket", &socket);
  flags.add_required("record", &record);
  flags.add("fail-with", &fail_with);
  if (auto status = flags.parse(argc, argv)) return *status;
  const auto usage = [&flags](std::string_view problem) { return flags.usage(problem); };

  ttrpc::Status answer;
  if (!fail_with.empty()) {
    auto status = events::parse_status(fail_with);
    if (!status) return usage("--fail-with: " + status.error().to_string());
    answer = std::move(*status);
  }
  auto recorder = kelvo::fakes::Recorder::open(record);
  if (!recorder) return usage(recorder.error().to_string());
  auto endpoint = ttrpc::unix_endpoint(socket);
  if (!endpoint) return usage(endpoint.error().to_string());

  asio::io_context io;
  ttrpc::Acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "fake-containerd-events: listen on {}: {}\n", socket, ec.message());
    return 1;
  }
  ttrpc::Server server(io.get_executor());
  server.register_service(events::events_service(std::move(*recorder), std::move(answer)));
  server.start(std::move(acceptor));
  fmt::print("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
