// A stand-in for a registry's front door, for tests and demos:
//
//   fake-registry-front --upstream HOST:PORT --port-file FILE [--script FILE] [--record FILE]
//
// Listens on 127.0.0.1 and on 127.0.0.2, each on a free port, writes
// {"front": <port>, "second": <port>} to the --port-file, prints "ready" and
// serves until killed. On 127.0.0.1, "/v2/" needs a Bearer token from its
// own "/token" endpoint and is then forwarded to the upstream registry; on
// 127.0.0.2 "/v2/" is forwarded unchecked. The --script file scripts
// credentials, token answers and faults (see fakes/registry_front/script.hpp).
// Every request is recorded as a JSON line in the --record file.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "fakes/command_line/stand_in_flags.hpp"
#include "fakes/registry_front/front.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

namespace {

namespace front = kelvo::fakes::registry_front;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int fail(const std::string& what) {
  fmt::print(stderr, "fake-registry-front: {}\n", what);
  return 1;
}

kelvo::platform::Result<tcp::acceptor> listen(asio::io_context& io, const char* address) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4(address), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(kelvo::platform::Error(fmt::format("listen on {}: {}", address, ec.message())));
  return acceptor;
}

kelvo::platform::Result<tcp::endpoint> parse_upstream(const std::string& text) {
  const auto colon = text.rfind(':');
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(text.substr(0, colon == std::string::npos ? 0 : colon), ec);
  if (colon == std::string::npos || ec) return std::unexpected(kelvo::platform::Error("upstream is HOST:PORT"));
  try {
    return tcp::endpoint(address, static_cast<unsigned short>(std::stoul(text.substr(colon + 1))));
  } catch (const std::exception&) {
    return std::unexpected(kelvo::platform::Error("upstream is HOST:PORT"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A test that dies leaves no stand-in behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string upstream_text;
  std::string port_file;
  std::string script_file;
  std::string record_file;
  kelvo::fakes::StandInFlags flags("fake-registry-front",
                                   "--upstream HOST:PORT --port-file FILE [--script FILE] [--record FILE]");
  flags.add_required("upstream", &upstream_text);
  flags.add_required("port-file", &port_file);
  flags.add("script", &script_file);
  flags.add("record", &record_file);
  if (auto status = flags.parse(argc, argv)) return *status;

  const auto upstream = parse_upstream(upstream_text);
  if (!upstream) return flags.usage(upstream.error().to_string());
  asio::io_context io;
  auto front_listener = listen(io, "127.0.0.1");
  if (!front_listener) return fail(front_listener.error().to_string());
  auto second_listener = listen(io, "127.0.0.2");
  if (!second_listener) return fail(second_listener.error().to_string());
  const auto front_port = front_listener->local_endpoint().port();
  const auto second_port = second_listener->local_endpoint().port();

  std::string script_text = "{}";
  if (!script_file.empty()) {
    auto text = kelvo::platform::fs::read_file(script_file, kelvo::platform::testing::kFileMaxBytes);
    if (!text) return fail("read " + script_file + ": " + text.error().to_string());
    script_text = std::move(*text);
  }
  auto script = front::read_script(
      script_text, {fmt::format("127.0.0.1:{}", front_port), fmt::format("127.0.0.2:{}", second_port)});
  if (!script) return fail("script: " + script.error().to_string());
  std::shared_ptr<kelvo::fakes::Recorder> recorder;
  if (!record_file.empty()) {
    auto opened = kelvo::fakes::Recorder::open(record_file);
    if (!opened) return fail("record: " + opened.error().to_string());
    recorder = std::move(*opened);
  }
  const auto ports = fmt::format(R"({{"front": {}, "second": {}}})", front_port, second_port);
  if (auto written = kelvo::platform::fs::write_file(port_file, ports); !written) {
    return fail("port file: " + written.error().to_string());
  }
  front::start_serving(std::move(*front_listener), std::move(*second_listener), *upstream, std::move(*script),
                       std::move(recorder));
  fmt::print("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
