// A stand-in for systemd's Manager on a private D-Bus, for tests:
//
//   fake-systemd --bus ADDRESS --record FILE [--fail-with NAME:MESSAGE]
//
// Owns org.freedesktop.systemd1 on the bus at ADDRESS, answers
// StartTransientUnit and StopUnit with a job path (or, with --fail-with, with
// that D-Bus error) and appends one JSON line per call to FILE. Prints
// "ready" on standard output once it owns the name, then serves until the
// bus goes away or it is killed.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/systemd/manager.hpp"
#include "platform/flags/flag_set.hpp"

namespace {

namespace systemd = kelvo::fakes::systemd;

constexpr int kUsageStatus = 2;

int usage(std::string_view problem) {
  fmt::print(stderr, "fake-systemd: {}\nusage: fake-systemd --bus ADDRESS --record FILE [--fail-with NAME:MESSAGE]\n",
             problem);
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bus;
  std::string record;
  std::string fail_with;
  kelvo::platform::flags::FlagSet flags;
  flags.add_string("bus", &bus);
  flags.add_string("record", &record);
  flags.add_string("fail-with", &fail_with);
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = flags.parse(args);
  if (!rest) return usage(rest.error().to_string());
  if (!rest->empty()) return usage("unexpected argument " + rest->front());
  if (bus.empty() || record.empty()) return usage("--bus and --record are required");

  systemd::ManagerOptions options;
  options.record = record;
  if (!fail_with.empty()) {
    auto reply = systemd::parse_error_reply(fail_with);
    if (!reply) return usage("--fail-with: " + reply.error().to_string());
    options.fail_with = std::move(*reply);
  }
  auto served = systemd::serve(bus, options, [] {
    fmt::print("ready\n");
    std::fflush(stdout);
  });
  fmt::print(stderr, "fake-systemd: {}\n", served ? "bus closed" : served.error().to_string());
  return 1;
}
