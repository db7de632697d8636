#include "bench/process_usage.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvo::bench {

namespace {

// utime and stime, fields 14 and 15 of /proc/<pid>/stat, after the command's closing parenthesis.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int skipped = 3; skipped < 14; ++skipped) fields >> field;  // state (3) to cmajflt (13)
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long thread_switches(const std::filesystem::path& status_path) {
  std::ifstream status(status_path);
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    if (name == "voluntary_ctxt_switches" || name == "nonvoluntary_ctxt_switches") total += std::stol(line.substr(colon + 1));
  }
  return total;
}

}  // namespace

ProcessUsage process_usage(pid_t pid) {
  ProcessUsage usage;
  usage.cpu_seconds = cpu_seconds(pid);
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    usage.context_switches += thread_switches(task.path() / "status");
  }
  return usage;
}

}  // namespace kelvo::bench
