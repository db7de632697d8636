#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvo::fakes::vm_monitor {

struct Options {
  std::map<std::string, std::string> values;
  std::set<std::string> switches;
  // The arguments after "--", when `args` holds one.
  std::vector<std::string> rest;
  bool has_separator = false;
};

// Reads "--name value" and "--name" (a switch) arguments strictly: only the
// named flags, each at most once, every value present, nothing that is not a
// flag before "--". Stand-ins reject what a real peer might misread.
platform::Result<Options> parse_options(std::span<const std::string> args, const std::set<std::string>& value_flags,
                                        const std::set<std::string>& switch_flags);

}  // namespace kelvo::fakes::vm_monitor
