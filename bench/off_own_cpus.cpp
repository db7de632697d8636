/*
 * For the object's lifetime, moves the calling thread onto configured CPUs outside its affinity
 * mask, then restores the saved mask.
 */
#include "bench/off_own_cpus.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace kelvo::bench {

OffOwnCpus::OffOwnCpus(std::string_view what) {
  CPU_ZERO(&own_);
  cpu_set_t others;
  CPU_ZERO(&others);
  if (sched_getaffinity(0, sizeof own_, &own_) == 0) {
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    for (long cpu = 0; cpu < cpus && cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &own_)) CPU_SET(cpu, &others);
    }
  }
  // An empty set, as when the thread may already use every CPU, leaves the affinity alone and only
  // prints the note.
  apart_ = CPU_COUNT(&others) > 0 && sched_setaffinity(0, sizeof others, &others) == 0;
  if (!apart_)
    fmt::print(stderr, "{} shares the bench's CPUs: pin the bench (taskset -c <cpu>) for steady ratios\n", what);
}

OffOwnCpus::~OffOwnCpus() {
  if (apart_) sched_setaffinity(0, sizeof own_, &own_);
}

}  // namespace kelvo::bench
