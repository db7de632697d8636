#include "shim/entry/debug_session.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "config/runtime_config.hpp"
#include "platform/async/blocking_pool.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shared-types/unicode.hpp"
#include "shim/agent/vsock_link.hpp"
#include "shim/entry/debug_commands.hpp"
#include "shim/entry/line_reader.hpp"
#include "shim/vm/jail_paths.hpp"

namespace kelvo::shim::entry {

namespace {

constexpr std::string_view kUsage = "Usage: containerd-shim-kelvo-sandbox-v2 debug <sandbox-id> [command...]\n";

// The agent's side of the link; the task client of the connection is not needed.
platform::Awaitable<platform::ttrpc::TtrpcResult<protocol::AgentClient>> connect_agent(std::filesystem::path socket,
                                                                                       platform::async::Clock& clock) {
  auto clients = co_await agent::connect_with_retry(std::move(socket), agent::kAgentPort, std::nullopt, clock);
  if (!clients) co_return std::unexpected(std::move(clients.error()));
  co_return std::move(clients->agent);
}

platform::Awaitable<int> prompt(std::span<const DebugCommand> commands, protocol::AgentClient& agent, Streams streams) {
  tell(streams.err, "Debug toolkit v2. Type 'help' for available commands.\n");
  // Standard input may block for as long as the operator likes: read it off the io threads.
  platform::async::BlockingPool stdin_thread(1);
  LineReader reader(streams.in);
  const auto read_line = [&reader] { return reader.next(); };
  std::int32_t last_status = 0;
  for (;;) {
    tell(streams.err, "debug> ");
    auto line = co_await stdin_thread.run(read_line);
    if (line && *line && !shared_types::is_valid_utf8(**line)) {
      line = std::unexpected(platform::Error("stream did not contain valid UTF-8"));
    }
    if (!line) {
      tell(streams.err, fmt::format("debug: {}\n", line.error().to_string()));
      co_return 1;
    }
    if (!*line) break;
    const auto words = split_debug_words(**line);
    const bool end = co_await debug_repl(commands, words, last_status, agent, streams);
    if (end) break;
  }
  co_return 0;
}

}  // namespace

std::vector<std::string> split_debug_words(std::string_view line) {
  std::vector<std::string> words;
  std::optional<std::size_t> word_start;
  for (std::size_t at = 0; at < line.size();) {
    const auto c = shared_types::decode_utf8(line.substr(at));
    const bool space = c.valid && shared_types::is_white_space(c.code_point);
    if (space && word_start) {
      words.emplace_back(line.substr(*word_start, at - *word_start));
      word_start.reset();
    } else if (!space && !word_start) {
      word_start = at;
    }
    at += c.size;
  }
  if (word_start) words.emplace_back(line.substr(*word_start));
  return words;
}

int debug_exit_status(std::int32_t last_status) {
  return last_status != 0 && (last_status & 0xff) == 0 ? 1 : last_status;
}

platform::Awaitable<int> debug_command(std::span<const std::string> args, DebugSettings settings) {
  const Streams streams = settings.streams;
  if (args.empty() || !shared_types::is_valid_utf8(args.front())) {
    tell(streams.err, kUsage);
    co_return 1;
  }
  auto id = shared_types::SandboxId::parse(args.front());
  if (!id) {
    tell(streams.err, fmt::format("debug: {}\n", id.error().to_string()));
    co_return 1;
  }
  const auto config = config::RuntimeConfig::load(settings.host);
  const auto socket = vm::jail_paths(config, id->short_id()).jail_root() / vm::kVsockName;
  std::error_code error;
  if (!std::filesystem::exists(socket, error)) {
    tell(streams.err, fmt::format("debug: vsock socket not found at {} - is the sandbox running?\n", socket.native()));
    co_return 1;
  }

  tell(streams.err, fmt::format("Connecting to guest VM (sandbox {})...\n", id->short_id()));
  auto agent = co_await connect_agent(socket, *settings.clock);
  if (!agent) {
    tell(streams.err, fmt::format("debug: vsock connect: {}\n", agent.error().to_string()));
    co_return 1;
  }
  tell(streams.err, "Connected.\n");

  const auto commands = debug_command_table();
  const auto words = args.subspan(1);
  if (words.empty()) co_return co_await prompt(commands, *agent, streams);
  std::int32_t last_status = 0;
  co_await debug_repl(commands, words, last_status, *agent, streams);
  co_return debug_exit_status(last_status);
}

}  // namespace kelvo::shim::entry
