#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::platform::log {

// Severity, most severe first; a filter admits a level and everything above it.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// The most verbose level let through, or nothing at all.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

constexpr LevelFilter filter_of(Level level) { return static_cast<LevelFilter>(level); }
constexpr bool admits(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Case-insensitive level name; nullopt for anything else.
std::optional<Level> parse_level(std::string_view text);

// A level name or "off", ignoring case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace kelvo::platform::log
