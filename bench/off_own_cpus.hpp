#pragma once

#include <sched.h>

#include <string_view>

namespace kelvo::bench {

// A stand-in serves the bench's client and its raw peer alike, so where it
// runs weighs on both alike; on the bench's own CPU it would take turns with
// the client being measured and swing the ratios from run to run. A process
// inherits the CPUs it may run on: while this lives, this thread may run on
// every CPU but the bench's own, so a stand-in started meanwhile (and any
// process or thread it starts) keeps off them; the bench's CPUs come back
// when it ends.
class OffOwnCpus {
 public:
  // `what` names the stand-in in the warning printed when it cannot be kept apart.
  explicit OffOwnCpus(std::string_view what);
  ~OffOwnCpus();
  OffOwnCpus(const OffOwnCpus&) = delete;
  OffOwnCpus& operator=(const OffOwnCpus&) = delete;

 private:
  cpu_set_t own_;
  bool apart_ = false;
};

}  // namespace kelvo::bench
