#include "shim/entry/command_line.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/flags/flag_set.hpp"

namespace kelvo::shim::entry {

platform::Result<CommandLine> parse_command_line(std::span<const std::string> args) {
  CommandLine command;
  ShimFlags& f = command.flags;
  platform::flags::FlagSet flags;
  flags.add_string("namespace", &f.namespace_name);
  flags.add_string("id", &f.id);
  flags.add_string("socket", &f.socket);
  flags.add_string("bundle", &f.bundle);
  flags.add_string("address", &f.address);
  flags.add_string("publish-binary", &f.publish_binary);
  flags.add_bool("debug", &f.debug);
  flags.add_bool("info", &f.info);
  flags.add_bool("v", &f.version);
  flags.add_bool("version", &f.version);
  auto free = flags.parse(args);
  if (!free) return std::unexpected(std::move(free.error()));
  if (!free->empty()) command.action = free->front();
  return command;
}

bool answers_and_ends(std::span<const std::string> args) {
  if (!args.empty() && (args.front() == "debug" || args.front() == "list")) return false;
  if (asks_for_help(args)) return true;
  const auto command = parse_command_line(args);
  return !command || command->flags.version || command->flags.info || command->action == "start";
}

bool asks_for_help(std::span<const std::string> args) {
  return std::ranges::any_of(args, [](const std::string& arg) {
    return arg == "-h" || arg == "-help" || arg == "--help";
  });
}

std::string usage_text(std::string_view program) {
  // Flag lines, then their help on a tab-indented line, as Go's flag package prints them.
  constexpr std::pair<std::string_view, std::string_view> kFlags[] = {
      {"  -address string", "grpc address back to main containerd"},
      {"  -debug", "enable debug output in logs"},
      {"  -id string", "id of the task"},
      {"  -info", "get the option protobuf from stdin, print the shim info protobuf to stdout, and exit"},
      {"  -namespace string", "namespace that owns the shim"},
      {"  -publish-binary string", "path to publish binary (used for publishing events)"},
      {"  -socket string", "socket path to serve"},
      {"  -v, -version", "show the shim version and exit"},
  };
  constexpr std::pair<std::string_view, std::string_view> kSubcommands[] = {
      {"  debug <sandbox-id> [command...]", "debug toolkit: interactive REPL or single command (ls, cat)"},
      {"  list [--containerd <addr>]", "list active kelvo-sandbox sandboxes with pod namespace/name"},
      {"  cri-proxy [--listen <addr>] [--containerd <addr>]", "start the CRI proxy server"},
  };
  std::string text = fmt::format("Usage of {}:\n\nFlags:\n", program);
  for (const auto& [line, help] : kFlags) text += fmt::format("{}\n    \t{}\n", line, help);
  text += "\nSubcommands:\n";
  for (const auto& [line, help] : kSubcommands) text += fmt::format("{}\n    \t{}\n", line, help);
  return text;
}

}  // namespace kelvo::shim::entry
