// A stand-in for the jail launcher clavern, for tests and demos:
//
//   clavern --id ID --exec-file PATH --uid N --gid N --chroot-base-dir DIR
//           --netns PATH -- MONITOR-ARGS...
//
// Checks its arguments strictly, records them to $KELVO_FAKE_VM_RECORD as
// {"event":"launch","argv":[...]} (program name included), changes into the
// jail root (DIR / file name of PATH / ID / "root", which must exist) and
// execs PATH with MONITOR-ARGS, so the monitor keeps the launcher's pid. It
// does not chroot, switch ids or enter the network namespace: tests run
// unprivileged, and the monitor stand-in resolves its socket path against
// the working directory instead.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/jail_launcher/launch_plan.hpp"
#include "fakes/vm_monitor/record.hpp"

namespace {

constexpr int kUsageStatus = 2;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto plan = kelvo::fakes::jail_launcher::parse_launch_plan(args);
  if (!plan) {
    fmt::print(stderr, "clavern: {}\n", plan.error().to_string());
    return kUsageStatus;
  }
  const std::vector<std::string> whole(argv, argv + argc);
  nlohmann::ordered_json line;
  line["event"] = "launch";
  line["argv"] = whole;
  if (auto recorded = kelvo::fakes::vm_monitor::append_record(line); !recorded) {
    fmt::print(stderr, "clavern: record: {}\n", recorded.error().to_string());
    return 1;
  }
  const auto root = plan->jail_root();
  if (::chdir(root.c_str()) != 0) {
    fmt::print(stderr, "clavern: enter jail root {}: {}\n", root.string(), std::strerror(errno));
    return 1;
  }
  std::vector<char*> monitor_argv;
  std::string program = plan->exec_file.string();
  monitor_argv.push_back(program.data());
  for (auto& arg : plan->monitor_args) monitor_argv.push_back(arg.data());
  monitor_argv.push_back(nullptr);
  ::execv(program.c_str(), monitor_argv.data());
  fmt::print(stderr, "clavern: exec {}: {}\n", program, std::strerror(errno));
  return 1;
}
