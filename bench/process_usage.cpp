/*
 * Turns the text the kernel keeps under /proc into usage figures. CPU time comes from the
 * process's single stat line, while context switches are gathered thread by thread from the status
 * files under its task directory and summed.
 */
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
  // The command may itself hold spaces or parentheses, so the last ')' marks its end; + 2 steps
  // over it and the space, onto field 3.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int skipped = 3; skipped < 14; ++skipped) fields >> field;  // state (3) to cmajflt (13)
  long user = 0;
  long system = 0;
  fields >> user >> system;
  // The fields count clock ticks: 250 ticks at 100 per second are 2.5 s.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A thread that exits before its file is opened yields an empty name and zeros.
ThreadSwitches read_thread(const std::filesystem::path& status_path) {
  std::ifstream status(status_path);
  ThreadSwitches thread;
  for (std::string line; std::getline(status, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const auto start = line.find_first_not_of(" \t", colon + 1);
    const std::string value = start == std::string::npos ? "" : line.substr(start);
    if (name == "Name") thread.name = value;
    if (name == "voluntary_ctxt_switches") thread.voluntary = std::stol(value);
    if (name == "nonvoluntary_ctxt_switches") thread.involuntary = std::stol(value);
  }
  return thread;
}

}  // namespace

std::map<pid_t, ThreadSwitches> thread_switches(pid_t pid) {
  std::map<pid_t, ThreadSwitches> threads;
  std::error_code error;
  // With the error code, a process that cannot be listed gives an empty map instead of an
  // exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    threads[static_cast<pid_t>(std::stol(task.path().filename().string()))] = read_thread(task.path() / "status");
  }
  return threads;
}

ProcessUsage process_usage(pid_t pid) {
  ProcessUsage usage;
  usage.cpu_seconds = cpu_seconds(pid);
  for (const auto& [tid, thread] : thread_switches(pid)) usage.context_switches += thread.voluntary + thread.involuntary;
  return usage;
}

}  // namespace kelvo::bench
