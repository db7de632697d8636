#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvo::platform::flags {

// Command-line flags the way Go's flag package reads them, which is what
// containerd passes to a shim: "-name", "--name", "-name=value", "-name value"
// for text flags; a switch alone means true, "-name=<bool>" sets it. Parsing
// stops at the first argument that does not start with "-", at a lone "-",
// or after "--" (which is dropped). The last occurrence of a flag wins.
class FlagSet {
 public:
  void add_string(std::string name, std::string* target);
  void add_bool(std::string name, bool* target);

  // Sets the flags found in `args` (the program name not included) and
  // returns the free arguments that follow them. The error texts are Go's:
  // "flag provided but not defined: -x", "bad flag syntax: ---x",
  // "flag needs an argument: -x", "invalid boolean value ...".
  Result<std::vector<std::string>> parse(std::span<const std::string> args);

 private:
  struct Target {
    std::string* text = nullptr;
    bool* flag = nullptr;
  };
  std::map<std::string, Target, std::less<>> flags_;
};

// Go's boolean syntax: 1, t, T, TRUE, true, True and their false forms.
std::optional<bool> parse_go_bool(std::string_view text);

}  // namespace kelvo::platform::flags
