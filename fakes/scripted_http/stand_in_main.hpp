#pragma once

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "fakes/command_line/stand_in_flags.hpp"
#include "fakes/recording/recorder.hpp"
#include "fakes/scripted_http/request_loop.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::fakes::scripted_http {

// The whole of a scripted HTTP stand-in's main:
//
//   NAME --port-file FILE [--listen ADDRESS:PORT] [--script FILE] [--record FILE]
//
// Listens on --listen (default 127.0.0.1 on a free port; "[ADDRESS]:PORT"
// for IPv6), writes the port to the --port-file,
// prints "ready" and serves until killed: `read_script` turns the --script
// file's text into a Script (a default one without it), `start_serving`
// takes the acceptor, the script and the --record file's recorder (null
// without it).
template <class Script, class ReadScript, class StartServing>
int run_stand_in(int argc, char** argv, std::string_view name, ReadScript read_script, StartServing start_serving) {
  // A test that dies leaves no stand-in behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const auto fail = [name](const std::string& what) {
    fmt::print(stderr, "{}: {}\n", name, what);
    return 1;
  };
  std::string port_file;
  std::string script_file;
  std::string record_file;
  std::string listen = "127.0.0.1:0";
  StandInFlags flags(std::string(name), "--port-file FILE [--listen ADDRESS:PORT] [--script FILE] [--record FILE]");
  flags.add_required("port-file", &port_file);
  flags.add("listen", &listen);
  flags.add("script", &script_file);
  flags.add("record", &record_file);
  if (auto status = flags.parse(argc, argv)) return *status;

  Script script;
  if (!script_file.empty()) {
    auto text = platform::fs::read_file(script_file, platform::testing::kFileMaxBytes);
    if (!text) return fail("read " + script_file + ": " + text.error().to_string());
    auto parsed = read_script(*text);
    if (!parsed) return fail("script: " + parsed.error().to_string());
    script = std::move(*parsed);
  }
  std::shared_ptr<Recorder> recorder;
  if (!record_file.empty()) {
    auto opened = Recorder::open(record_file);
    if (!opened) return fail("record: " + opened.error().to_string());
    recorder = std::move(*opened);
  }

  const auto endpoint = parse_listen_address(listen);
  if (!endpoint) return fail(endpoint.error().to_string());
  boost::asio::io_context io;
  auto acceptor = listen_on(io, *endpoint);
  if (!acceptor) return fail(acceptor.error().to_string());
  const auto port = acceptor->local_endpoint().port();
  if (auto written = platform::fs::write_file(port_file, std::to_string(port)); !written) {
    return fail("port file: " + written.error().to_string());
  }
  start_serving(std::move(*acceptor), std::move(script), std::move(recorder));
  fmt::print("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}

}  // namespace kelvo::fakes::scripted_http
