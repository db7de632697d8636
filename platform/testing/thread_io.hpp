#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kelvo::platform::testing {

// The bytes the calling thread has passed to write calls so far (its wchar
// in /proc): what tells the io thread's writes from a pool thread's.
inline std::uint64_t thread_written_bytes() {
  std::ifstream io("/proc/thread-self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("wchar:")) return std::stoull(line.substr(6));
  }
  throw std::runtime_error("no wchar in /proc/thread-self/io");
}

}  // namespace kelvo::platform::testing
