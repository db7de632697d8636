#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cri-proxy/process/bind_listener.hpp"
#include "cri-proxy/process/environment_variables.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "shared-types/host_paths.hpp"

// The `cri-proxy` mode: kubelet's CRI endpoint in front of containerd.
namespace kelvo::cri_proxy::process {

// How long open calls may go on after a signal before they are cancelled:
// kubelet keeps event streams and long ExecSync calls open.
inline constexpr std::chrono::seconds kShutdownGrace{10};

// Takes the handle of each long-lived task the proxy starts.
using TaskKeeper = std::function<void(platform::async::TaskHandle)>;

// Where the proxy finds the host, time, its environment and standard error;
// tests replace them.
class ProcessEnvironment {
 public:
  explicit ProcessEnvironment(platform::async::BlockingPool& pool, shared_types::HostPaths paths = {},
                              platform::async::Clock& clock = platform::async::real_clock(),
                              EnvironmentVariables variables = process_environment(), int stderr_fd = STDERR_FILENO,
                              std::chrono::system_clock::duration shutdown_grace = kShutdownGrace)
      : pool(&pool),
        paths(std::move(paths)),
        clock(&clock),
        variables(std::move(variables)),
        stderr_fd(stderr_fd),
        shutdown_grace(shutdown_grace) {}

  platform::async::BlockingPool* pool;
  shared_types::HostPaths paths;
  platform::async::Clock* clock;
  EnvironmentVariables variables;
  int stderr_fd;
  std::chrono::system_clock::duration shutdown_grace;
  ListenerBinder bind = bind_listener;
  // The process drops the handles: its exit ends the tasks wherever they are.
  // A caller that goes on after the proxy returns keeps them, to let the
  // cancelled tasks end before its runtime goes.
  TaskKeeper keep_task = [](platform::async::TaskHandle) {};
};

// The proxy from its command line (the words after `cri-proxy`) to its
// shut-down; returns the exit status: 0 after a shut-down on a signal, 1 on
// an argument error, a failed start-up or a server failure. It never waits
// for the tasks it started: cancelled, they may still run when it returns.
platform::Awaitable<int> run_proxy(std::vector<std::string> args, ProcessEnvironment environment);

// Runs the proxy on `runtime` and ends the process with its exit status,
// without waiting for the tasks still running.
[[noreturn]] void run(platform::async::Runtime& runtime, std::vector<std::string> args);

}  // namespace kelvo::cri_proxy::process
