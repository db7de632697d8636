#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "shim/entry/streams.hpp"

// The commands of the `debug` subcommand, each run inside the guest through
// the agent's DebugExec call.
namespace kelvo::shim::entry {

// A command's exit code in the guest and the text to show for it.
struct DebugOutput {
  DebugOutput(std::int32_t code, std::string text) : exit_code(code), output(std::move(text)) {}

  std::int32_t exit_code;
  std::string output;
};

using DebugResult = platform::Result<DebugOutput>;

// A command of the prompt: given the words after its name.
struct DebugCommand {
  using Run = platform::Awaitable<DebugResult> (*)(std::span<const std::string> words, protocol::AgentClient& agent);

  std::string_view name;
  std::string_view description;
  Run run;
};

// DebugExec without deadline or metadata: the exit code with the command's
// stdout when it is 0, else with its stderr. A failed call fails with the
// call's error text as the message.
platform::Awaitable<DebugResult> run_debug_command(std::string command, std::vector<std::string> args,
                                                   protocol::AgentClient& agent);

// `ls [dir]`: the first word, "/" without one; further words are ignored.
platform::Awaitable<DebugResult> debug_ls(std::span<const std::string> words, protocol::AgentClient& agent);

// `cat <file>`: exactly one word.
platform::Awaitable<DebugResult> debug_cat(std::span<const std::string> words, protocol::AgentClient& agent);

// ls, then cat: the order of the help listing.
std::span<const DebugCommand> debug_command_table();

// Handles one command line's words: "help", "exit" or a command of
// `commands`, updating `last_status`. Answers whether the prompt is to end.
// Command output goes to streams.out, everything else to streams.err.
platform::Awaitable<bool> debug_repl(std::span<const DebugCommand> commands, std::span<const std::string> words,
                                     std::int32_t& last_status, protocol::AgentClient& agent, Streams streams);

}  // namespace kelvo::shim::entry
