// What a process has cost so far, read from /proc: for the benchmarks that
// run the measured code in another process than the one timing it.
#pragma once

#include <sys/types.h>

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

// The usage of process `pid`; zeros for what cannot be read.
ProcessUsage process_usage(pid_t pid);

}  // namespace kelvo::bench
