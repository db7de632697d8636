#pragma once

#include <cstddef>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/process/child.hpp"

namespace kelvo::platform::process {

// Reads `pipe` until its writer closes it, holding at most `max_bytes`. More
// than that fails ("output is larger than <max_bytes> bytes") and closes the
// pipe, so that a writer going on gets EPIPE instead of waiting on a full pipe.
Awaitable<Result<std::string>> read_to_end(Pipe& pipe, std::size_t max_bytes);

// Reads `pipe` until its writer closes it, keeping the first `keep` bytes:
// the rest is read and dropped, so that the writer never stalls on a full pipe.
Awaitable<Result<std::string>> read_prefix(Pipe& pipe, std::size_t keep);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `command` to the end with stdin from /dev/null and stdout and stderr
// captured (whatever the command says about those three), each at most
// `max_bytes`. A stream over that cap kills the command; the error names the
// stream, the program and the cap.
Awaitable<Result<Output>> output(Command command, std::size_t max_bytes);

}  // namespace kelvo::platform::process
