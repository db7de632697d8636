#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::platform::log {

// Severity, most severe first; a filter admits a level and everything above it.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Case-insensitive level name; nullopt for anything else.
std::optional<Level> parse_level(std::string_view text);

}  // namespace kelvo::platform::log
