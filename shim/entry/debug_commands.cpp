#include "shim/entry/debug_commands.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/fs/files.hpp"

namespace kelvo::shim::entry {

namespace {

namespace sr = protocol::sr;

constexpr std::array kCommands{
    DebugCommand{"ls", "List directory contents", &debug_ls},
    DebugCommand{"cat", "Display file contents (size-limited)", &debug_cat},
};

std::string help_text(std::span<const DebugCommand> commands) {
  std::string text = "Available commands:\n";
  const auto line = [&](std::string_view name, std::string_view description) {
    text += fmt::format("  {:<10} {}\n", name, description);
  };
  for (const auto& command : commands) line(command.name, command.description);
  line("help", "Show this help");
  line("exit", "End the debug session");
  return text;
}

}  // namespace

platform::Awaitable<DebugResult> run_debug_command(std::string command, std::vector<std::string> args,
                                                   protocol::AgentClient& agent) {
  sr::DebugExecRequest request;
  request.set_command(std::move(command));
  for (auto& arg : args) request.add_args(std::move(arg));
  const protocol::Context context;
  auto response = co_await agent.debug_exec(context, request);
  if (!response) co_return std::unexpected(platform::Error(response.error().to_string()));
  const std::int32_t code = response->exit_code();
  co_return DebugOutput(code, code == 0 ? response->stdout() : response->stderr());
}

platform::Awaitable<DebugResult> debug_ls(std::span<const std::string> words, protocol::AgentClient& agent) {
  std::vector<std::string> args(1, words.empty() ? std::string("/") : words.front());
  co_return co_await run_debug_command("ls", std::move(args), agent);
}

platform::Awaitable<DebugResult> debug_cat(std::span<const std::string> words, protocol::AgentClient& agent) {
  if (words.empty()) co_return std::unexpected(platform::Error("usage: cat <file>"));
  if (words.size() > 1) co_return std::unexpected(platform::Error("cat: only one file argument is supported"));
  std::vector<std::string> args(1, words.front());
  co_return co_await run_debug_command("cat", std::move(args), agent);
}

std::span<const DebugCommand> debug_command_table() { return kCommands; }

platform::Awaitable<bool> debug_repl(std::span<const DebugCommand> commands, std::span<const std::string> words,
                                     std::int32_t& last_status, protocol::AgentClient& agent, Streams streams) {
  if (words.empty()) co_return false;
  const std::string& name = words.front();
  if (name == "help") {
    tell(streams.err, help_text(commands));
    co_return false;
  }
  if (name == "exit") co_return true;
  const auto command = std::ranges::find(commands, std::string_view(name), &DebugCommand::name);
  if (command == commands.end()) {
    tell(streams.err, fmt::format("Unknown command: {}. Type 'help' for available commands.\n", name));
    last_status = 1;
    co_return false;
  }
  auto result = co_await command->run(words.subspan(1), agent);
  if (!result) {
    tell(streams.err, fmt::format("Agent error: {}\n", result.error().message()));
    last_status = 1;
    co_return false;
  }
  last_status = result->exit_code;
  if (result->output.empty()) co_return false;
  // Output that cannot be shown must not pass for a success.
  if (auto written = platform::fs::write_all(streams.out, result->output + "\n"); !written) {
    tell(streams.err, fmt::format("debug: write to stdout: {}\n", written.error().to_string()));
    last_status = 1;
  }
  co_return false;
}

}  // namespace kelvo::shim::entry
