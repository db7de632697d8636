#include "shim/entry/async_main.hpp"

#include <unistd.h>

#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "platform/async/blocking_pool.hpp"
#include "platform/fs/files.hpp"
#include "shim/entry/command_line.hpp"
#include "shim/entry/debug_session.hpp"
#include "shim/entry/delete_action.hpp"
#include "shim/entry/info.hpp"
#include "shim/entry/list_sandboxes.hpp"
#include "shim/entry/serve.hpp"
#include "shim/entry/start_action.hpp"
#include "shim/entry/version.hpp"
#include "shim/network/host_network_cleanup.hpp"

namespace kelvo::shim::entry {

namespace {

int write_or_fail(int fd, std::string_view text, std::string_view what) {
  if (auto written = platform::fs::write_all(fd, text); !written) {
    fmt::print(stderr, "{}: {}\n", what, written.error().to_string());
    return 1;
  }
  return 0;
}

}  // namespace

platform::Awaitable<int> async_main(std::vector<std::string> args, platform::async::BlockingPool& pool) {
  const std::span<const std::string> rest = std::span<const std::string>(args).subspan(args.empty() ? 0 : 1);
  if (!rest.empty() && rest.front() == "debug") co_return co_await debug_command(rest.subspan(1));
  if (!rest.empty() && rest.front() == "list") co_return co_await list_command(rest.subspan(1));
  if (asks_for_help(rest)) co_return write_or_fail(STDERR_FILENO, usage_text(args.empty() ? "" : args[0]), "usage");

  auto command = parse_command_line(rest);
  if (!command) {
    fmt::print(stderr, "failed to parse args: {}\n", command.error().to_string());
    co_return 1;
  }
  if (command->flags.version) co_return write_or_fail(STDOUT_FILENO, version_line(), "write to stdout");
  if (command->flags.info) co_return write_or_fail(STDOUT_FILENO, runtime_info_bytes(), "write to stdout");
  if (command->action == "delete") {
    network::HostNetworkCleanup network;
    DeleteInputs inputs(command->flags.id, network, pool);
    // containerd runs `delete` in the bundle and names it with -bundle too;
    // an unreadable working directory leaves the bundle out.
    std::error_code ignored;
    inputs.bundle = command->flags.bundle.empty() ? std::filesystem::current_path(ignored)
                                                  : std::filesystem::path(command->flags.bundle);
    co_return co_await run_delete_action(std::move(inputs));
  }
  if (command->action == "start") co_return co_await start(command->flags, platform::async::real_clock());
  co_return co_await serve(command->flags, pool);
}

}  // namespace kelvo::shim::entry
