#pragma once

#include <unistd.h>

#include <string_view>

namespace kelvo::shim::entry {

// The standard streams of an operator subcommand; tests hand in their own.
struct Streams {
  // Not an aggregate: it is a defaulted parameter of coroutines.
  explicit Streams(int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO, int err_fd = STDERR_FILENO)
      : in(in_fd), out(out_fd), err(err_fd) {}

  int in;
  int out;
  int err;
};

// Writes `text` to a diagnostics stream. A stream that cannot be written to
// leaves nowhere to report that, so failures are dropped.
void tell(int fd, std::string_view text);

}  // namespace kelvo::shim::entry
