#include "fakes/command_line/stand_in_flags.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace kelvo::fakes {

namespace {

constexpr int kUsageStatus = 2;

}  // namespace

void StandInFlags::add(std::string name, std::string* value) { flags_.add_string(std::move(name), value); }

void StandInFlags::add_required(std::string name, std::string* value) {
  required_.emplace_back(name, value);
  add(std::move(name), value);
}

std::optional<int> StandInFlags::parse(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = flags_.parse(args);
  if (!rest) return usage(rest.error().to_string());
  if (!rest->empty()) return usage("unexpected argument " + rest->front());
  // This looks at the caller's string, not at whether the flag was given, so a flag left with an
  // empty value is refused too.
  for (const auto& [name, value] : required_) {
    if (value->empty()) return usage("--" + name + " is required");
  }
  return std::nullopt;
}

int StandInFlags::usage(std::string_view problem) const {
  fmt::print(stderr, "{}: {}\nusage: {} {}\n", program_, problem, program_, synopsis_);
  return kUsageStatus;
}

}  // namespace kelvo::fakes
