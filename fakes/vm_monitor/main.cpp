// A stand-in for the VM monitor Glowspindle, for tests and demos:
//
//   glowspindle --api-sock PATH [--enable-pci] [--log-path FILE] [--level LEVEL]
//
// Serves the monitor's HTTP/1.1 API on the Unix socket PATH (relative paths
// resolve against the working directory, which the jail launcher stand-in
// sets to the jail root), answers as script.hpp describes and records every
// request to $KELVO_FAKE_VM_RECORD. Prints "ready" on standard output once
// the socket is in place, then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "fakes/vm_monitor/options.hpp"
#include "fakes/vm_monitor/script.hpp"
#include "fakes/vm_monitor/server.hpp"

namespace {

namespace vm_monitor = kelvo::fakes::vm_monitor;

constexpr int kUsageStatus = 2;

int usage(const std::string& problem) {
  fmt::print(stderr,
             "glowspindle: {}\nusage: glowspindle --api-sock PATH [--enable-pci] [--log-path FILE] "
             "[--level LEVEL]\n",
             problem);
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = vm_monitor::parse_options(args, {"api-sock", "log-path", "level"}, {"enable-pci"});
  if (!options) return usage(options.error().to_string());
  if (options->has_separator) return usage("unexpected \"--\"");
  const auto api_sock = options->values.find("api-sock");
  if (api_sock == options->values.end() || api_sock->second.empty()) return usage("--api-sock is required");
  auto script = vm_monitor::script_from_env();
  if (!script) return usage(script.error().to_string());

  switch (script->mode) {
    case vm_monitor::Mode::ExitBeforeSocket:
      return vm_monitor::kEarlyExitStatus;
    case vm_monitor::Mode::NoSocket:
      for (;;) ::pause();
    case vm_monitor::Mode::Serve:
    case vm_monitor::Mode::ExitAfterSocket:
    case vm_monitor::Mode::Hang:
    case vm_monitor::Mode::Close:
      break;
  }
  boost::asio::io_context io;
  auto acceptor = vm_monitor::listen_at(io.get_executor(), api_sock->second);
  if (!acceptor) {
    fmt::print(stderr, "glowspindle: {}\n", acceptor.error().to_string());
    return 1;
  }
  if (script->mode == vm_monitor::Mode::ExitAfterSocket) return vm_monitor::kEarlyExitStatus;
  vm_monitor::start_serving(std::move(*acceptor), std::move(*script));
  fmt::print("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
