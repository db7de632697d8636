#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "shared-types/host_paths.hpp"
#include "shim/entry/streams.hpp"

namespace kelvo::shim::entry {

// Where `debug` finds the runtime configuration, which streams it uses and
// the clock of its connection retries.
struct DebugSettings {
  // Not an aggregate: it is a defaulted parameter of a coroutine.
  explicit DebugSettings(shared_types::HostPaths host_paths = {}, Streams standard_streams = Streams(),
                         platform::async::Clock& retry_clock = platform::async::real_clock())
      : host(std::move(host_paths)), streams(standard_streams), clock(&retry_clock) {}

  shared_types::HostPaths host;
  Streams streams;
  platform::async::Clock* clock;
};

// `debug <sandbox-id> [command...]`, given the arguments after "debug": runs
// the one command, or a prompt on standard input without one, against the
// sandbox's guest agent. Returns the process exit status.
platform::Awaitable<int> debug_command(std::span<const std::string> args, DebugSettings settings = DebugSettings());

// A prompt line split at runs of Unicode white space.
std::vector<std::string> split_debug_words(std::string_view line);

// The process exit status for a command's exit code. The kernel keeps only
// the low 8 bits, so a failing code that would read as 0 there becomes 1.
int debug_exit_status(std::int32_t last_status);

}  // namespace kelvo::shim::entry
