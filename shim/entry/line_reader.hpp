#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/error/error.hpp"

namespace kelvo::shim::entry {

// Reads lines from a descriptor through an 8 KiB buffer, blocking. Not
// thread-safe; one reader per descriptor, since it reads ahead.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its "\n" (a last line may lack one), or nullopt at
  // the end of input. Interrupted reads are retried.
  platform::Result<std::optional<std::string>> next();

 private:
  int fd_;
  std::array<char, 8 * 1024> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kelvo::shim::entry
