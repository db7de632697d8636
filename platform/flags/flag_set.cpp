#include "platform/flags/flag_set.hpp"

#include <array>

#include <fmt/format.h>

namespace kelvo::platform::flags {

std::optional<bool> parse_go_bool(std::string_view text) {
  constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto word : kTrue) {
    if (text == word) return true;
  }
  for (auto word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

void FlagSet::add_string(std::string name, std::string* target) { flags_[std::move(name)] = Target{target, nullptr}; }

void FlagSet::add_bool(std::string name, bool* target) { flags_[std::move(name)] = Target{nullptr, target}; }

Result<std::vector<std::string>> FlagSet::parse(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(Error(fmt::format("bad flag syntax: {}", arg)));
    }
    ++i;

    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto flag = flags_.find(name);
    if (flag == flags_.end()) {
      if (name == "help" || name == "h") return std::unexpected(Error("flag: help requested"));
      return std::unexpected(Error(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (flag->second.flag != nullptr) {
      if (!value) {
        *flag->second.flag = true;
        continue;
      }
      const auto parsed = parse_go_bool(*value);
      if (!parsed) {
        return std::unexpected(Error(fmt::format(
            "invalid boolean value \"{}\" for -{}: parse error", *value, name)));
      }
      *flag->second.flag = *parsed;
      continue;
    }
    if (!value) {
      if (i == args.size()) return std::unexpected(Error(fmt::format("flag needs an argument: -{}", name)));
      value = args[i++];
    }
    *flag->second.text = std::string(*value);
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace kelvo::platform::flags
