// A stand-in for systemd's Manager on a private D-Bus, for tests:
//
//   fake-systemd --bus ADDRESS --record FILE [--fail-with NAME:MESSAGE] [--delay-ms N] [--hang true]
//
// Owns org.freedesktop.systemd1 on the bus at ADDRESS, answers
// StartTransientUnit and StopUnit with a job path (or, with --fail-with, with
// that D-Bus error), N ms late with --delay-ms, never with --hang, and
// appends one JSON line per call to FILE. Prints
// "ready" on standard output once it owns the name, then serves until the
// bus goes away or it is killed.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/command_line/stand_in_flags.hpp"
#include "fakes/systemd/manager.hpp"
#include "platform/flags/flag_set.hpp"
#include "shared-types/decimal.hpp"

namespace {

namespace systemd = kelvo::fakes::systemd;

}  // namespace

int main(int argc, char** argv) {
  std::string bus;
  std::string record;
  std::string fail_with;
  std::string delay_ms;
  std::string hang;
  kelvo::fakes::StandInFlags flags(
      "fake-systemd", "--bus ADDRESS --record FILE [--fail-with NAME:MESSAGE] [--delay-ms N] [--hang true]");
  flags.add_required("bus", &bus);
  flags.add_required("record", &record);
  flags.add("fail-with", &fail_with);
  flags.add("delay-ms", &delay_ms);
  flags.add("hang", &hang);
  if (auto status = flags.parse(argc, argv)) return *status;
  const auto usage = [&flags](std::string_view problem) { return flags.usage(problem); };

  systemd::ManagerOptions options;
  options.record = record;
  if (!fail_with.empty()) {
    auto reply = systemd::parse_error_reply(fail_with);
    if (!reply) return usage("--fail-with: " + reply.error().to_string());
    options.fail_with = std::move(*reply);
  }
  if (!delay_ms.empty()) {
    const auto delay = kelvo::shared_types::parse_u64(delay_ms);
    if (!delay) return usage("--delay-ms: not a number of milliseconds: " + delay_ms);
    options.delay = std::chrono::milliseconds(*delay);
  }
  if (!hang.empty()) {
    const auto on = kelvo::platform::flags::parse_go_bool(hang);
    if (!on) return usage("--hang: not a boolean: " + hang);
    options.hang = *on;
  }
  auto served = systemd::serve(bus, options, [] {
    fmt::print("ready\n");
    std::fflush(stdout);
  });
  fmt::print(stderr, "fake-systemd: {}\n", served ? "bus closed" : served.error().to_string());
  return 1;
}
