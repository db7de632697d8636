// A stand-in for a shim's extension service, for tests and demos:
//
//   fake-shim-proxy --socket PATH [--record FILE] [--script FILE]
//
// Serves qiz.sandboxruntime.ShimProxy on every connection to the Unix socket
// PATH (a stale socket there is replaced).
//
// FILE given with --script is the guest agent stand-in's script format (see
// fakes/guest_agent/script.hpp) over this service's methods, for example
//   {"GetStorageStats": [{"delay_ms": 200, "reply": {"stats": [{"container_id": "c1", "used_bytes": 4096}]}},
//                        {"error": {"code": "NOT_FOUND", "message": "no sandbox"}}, {"do": "hang"},
//                        {"do": "garble"}, {"do": "drop"}]}
// Unscripted calls get an empty response.
//
// With --record, one JSON line per accepted connection,
//   {"accept":3,"open":2}
// (the connections open at that moment, this one included), and one per call,
//   {"connection":3,"service":"qiz.sandboxruntime.ShimProxy","method":"GetStorageStats",
//    "timeout_ns":5000000000,"metadata":[],"request":{"container_ids":["c1"]}}
//
// Prints "ready" on standard output once it accepts connections, then serves
// until killed.
#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "fakes/command_line/stand_in_flags.hpp"
#include "fakes/shim_proxy/shim_proxy.hpp"
#include "fakes/vm_monitor/server.hpp"

int main(int argc, char** argv) {
  namespace fakes = kelvo::fakes;
  std::string socket;
  std::string script_path;
  std::string record;
  fakes::StandInFlags flags("fake-shim-proxy", "--socket PATH [--record FILE] [--script FILE]");
  flags.add_required("socket", &socket);
  flags.add("record", &record);
  flags.add("script", &script_path);
  if (auto status = flags.parse(argc, argv)) return *status;
  const auto usage = [&flags](std::string_view problem) { return flags.usage(problem); };

  auto script = script_path.empty() ? std::make_unique<fakes::guest_agent::Script>()
                                    : fakes::guest_agent::Script::load(script_path, fakes::shim_proxy::find_method);
  if (!script) return usage(script.error().to_string());
  std::shared_ptr<fakes::Recorder> recorder;
  if (!record.empty()) {
    auto opened = fakes::Recorder::open(record);
    if (!opened) return usage(opened.error().to_string());
    recorder = std::move(*opened);
  }

  boost::asio::io_context io;
  auto acceptor = fakes::vm_monitor::listen_at(io.get_executor(), socket);
  if (!acceptor) {
    fmt::print(stderr, "fake-shim-proxy: {}\n", acceptor.error().to_string());
    return 1;
  }
  fakes::shim_proxy::start_shim_proxy(std::move(*acceptor), std::move(*script), std::move(recorder));
  fmt::print("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
