// Whether a thread of this process sleeps (state S in its stat line), as one
// blocked on a lock or waiting for an event does.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace qiz::lc::rand::testing {

inline bool asleep(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && line.size() > name_end + 2 && line[name_end + 2] == 'S';
}

}  // namespace qiz::lc::rand::testing
