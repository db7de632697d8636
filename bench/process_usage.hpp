// What a process has cost so far, read from /proc: for the benchmarks that
// run the measured code in another process than the one timing it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace kelvo::bench {

struct ProcessUsage {
  double cpu_seconds = 0;  // user and system time, exited threads included
  long context_switches = 0;  // voluntary and involuntary, of the threads alive now

  ProcessUsage& operator+=(const ProcessUsage& other) {
    cpu_seconds += other.cpu_seconds;
    context_switches += other.context_switches;
    return *this;
  }
  friend ProcessUsage operator-(ProcessUsage a, const ProcessUsage& b) {
    a.cpu_seconds -= b.cpu_seconds;
    a.context_switches -= b.context_switches;
    return a;
  }
};

// One thread's context switches so far, under its name.
struct ThreadSwitches {
  std::string name;
  long voluntary = 0;
  long involuntary = 0;
};

// Per thread id, the switches of process `pid`'s threads alive now.
std::map<pid_t, ThreadSwitches> thread_switches(pid_t pid);

// The usage of process `pid`; zeros for what cannot be read.
ProcessUsage process_usage(pid_t pid);

}  // namespace kelvo::bench
