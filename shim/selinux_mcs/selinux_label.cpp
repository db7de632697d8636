#include "shim/selinux_mcs/selinux_label.hpp"

#include <algorithm>
#include <array>

namespace kelvo::shim::selinux_mcs {

namespace {

constexpr std::array<std::string_view, 4> kContextOptions = {"context=", "fscontext=", "defcontext=", "rootcontext="};

bool is_level_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

}  // namespace

std::optional<SplitLabel> split_selinux_label(std::string_view label) {
  std::size_t colon = std::string_view::npos;
  for (int seen = 0; seen < 3; ++seen) {
    colon = label.find(':', colon == std::string_view::npos ? 0 : colon + 1);
    if (colon == std::string_view::npos) return std::nullopt;
  }
  return SplitLabel{label.substr(0, colon), label.substr(colon + 1)};
}

bool is_acceptable_mcs_level(std::string_view level) { return std::ranges::all_of(level, is_level_char); }

std::optional<std::string> with_mcs_level(std::string_view label, std::string_view level) {
  const auto split = split_selinux_label(label);
  if (!split) return std::nullopt;
  std::string relabelled(split->prefix);
  relabelled += ':';
  relabelled += level;
  return relabelled;
}

std::optional<std::string> relabel_context_option(std::string_view option, std::string_view level) {
  const auto prefix = std::ranges::find_if(kContextOptions, [&](std::string_view p) { return option.starts_with(p); });
  if (prefix == kContextOptions.end()) return std::nullopt;
  std::string_view value = option.substr(prefix->size());
  const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
  if (quoted) value = value.substr(1, value.size() - 2);
  auto context = with_mcs_level(value, level);
  if (!context) return std::nullopt;
  const std::string_view quote = quoted ? "\"" : "";
  return std::string(*prefix) + std::string(quote) + *context + std::string(quote);
}

}  // namespace kelvo::shim::selinux_mcs
