#pragma once

#include <string>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/process/child.hpp"

namespace kelvo::platform::process {

// Reads `pipe` until its writer closes it.
Awaitable<Result<std::string>> read_to_end(Pipe& pipe);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `command` to the end with stdin from /dev/null and stdout and stderr
// captured (whatever the command says about those three).
Awaitable<Result<Output>> output(Command command);

}  // namespace kelvo::platform::process
