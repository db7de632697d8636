#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flag_set.hpp"

namespace kelvo::fakes {

// A stand-in's command line: "--name value" flags, some of them required.
// Problems are told as "<program>: <problem>" and the usage line, with exit status 2.
class StandInFlags {
 public:
  StandInFlags(std::string program, std::string synopsis)
      : program_(std::move(program)), synopsis_(std::move(synopsis)) {}

  void add(std::string name, std::string* value);
  // A flag that must be given a value.
  void add_required(std::string name, std::string* value);

  // Nothing when the arguments are good; otherwise the exit status, the problem told.
  std::optional<int> parse(int argc, char** argv);

  // Tells `problem` and the usage; returns the exit status.
  int usage(std::string_view problem) const;

 private:
  std::string program_;
  std::string synopsis_;
  platform::flags::FlagSet flags_;
  std::vector<std::pair<std::string, std::string*>> required_;
};

}  // namespace kelvo::fakes
