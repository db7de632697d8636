// The process entry: `cri-proxy` as the first argument selects the CRI proxy;
// anything else is the shim.
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "cri-proxy/process/process.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/sigpipe.hpp"
#include "platform/memory/malloc_thresholds.hpp"
#include "protocol/protobuf_log.hpp"
#include "shim/entry/async_main.hpp"
#include "shim/entry/command_line.hpp"

namespace {

constexpr std::size_t kShimThreads = 8;

}  // namespace

int main(int argc, char** argv) {
  kelvo::platform::memory::set_malloc_thresholds();
  // A write to a pipe whose reader has gone fails with EPIPE instead of ending the process.
  kelvo::platform::fs::ignore_sigpipe();
  kelvo::protocol::route_protobuf_log_to_logger();
  std::vector<std::string> args(argv, argv + argc);
  const bool cri_proxy = args.size() >= 2 && args[1] == "cri-proxy";
  const bool answers_and_ends =
      !cri_proxy && kelvo::shim::entry::answers_and_ends(std::span<const std::string>(args).subspan(1));
  const std::size_t threads = cri_proxy          ? std::max(1u, std::thread::hardware_concurrency())
                              : answers_and_ends ? 1
                                                 : kShimThreads;

  auto runtime = kelvo::platform::async::Runtime::build(threads);
  if (!runtime) {
    fmt::print(stderr, "cannot build the async runtime: {}\n", runtime.error().to_string());
    return 1;
  }
  if (cri_proxy) kelvo::cri_proxy::process::run(**runtime, std::vector<std::string>(args.begin() + 2, args.end()));
  const int status = (*runtime)->block_on(kelvo::shim::entry::async_main(std::move(args), (*runtime)->blocking_pool()));
  if (answers_and_ends) {
    // Its answer is written and its server, if any, released: what is left to
    // tear down (threads, heap) is the process's alone.
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}
