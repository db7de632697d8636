#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::shim::entry {

// The flags containerd passes to a shim, and the ones operators use.
struct ShimFlags {
  std::string namespace_name;
  std::string id;
  std::string socket;
  std::string bundle;          // `delete`: the bundle, else the working directory
  std::string address;
  std::string publish_binary;  // accepted, not used
  bool debug = false;
  bool info = false;
  bool version = false;  // -v or -version
};

struct CommandLine {
  ShimFlags flags;
  // The first free argument after the flags, empty when there is none.
  std::string action;
};

// Reads the arguments after the program path. The errors are the flag parser's.
platform::Result<CommandLine> parse_command_line(std::span<const std::string> args);

// Whether the command only answers and ends (`start`, -version, -info, help):
// such a process serves nothing, so it needs no io threads beside its own and
// may end without tearing its threads and heap down.
bool answers_and_ends(std::span<const std::string> args);

// Whether any argument asks for help: "-h", "-help" or "--help", wherever it stands.
bool asks_for_help(std::span<const std::string> args);

// The usage text for `program`, the first process argument as given.
std::string usage_text(std::string_view program);

}  // namespace kelvo::shim::entry
