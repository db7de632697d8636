#include "platform/log/level.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kelvo::platform::log {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string_view level_name(Level level) { return kNames[static_cast<std::size_t>(level) - 1]; }

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (equals_ignoring_case(text, kNames[i])) return static_cast<Level>(i + 1);
  }
  return std::nullopt;
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  if (auto level = parse_level(text)) return filter_of(*level);
  if (equals_ignoring_case(text, "off")) return LevelFilter::Off;
  return std::nullopt;
}

}  // namespace kelvo::platform::log
