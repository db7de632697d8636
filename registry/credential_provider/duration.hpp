#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::registry::credential_provider {

// A cache duration as plugins and the configuration write it: unsigned
// nanoseconds, up to 2^64 - 1.
using PluginDuration = std::chrono::duration<std::uint64_t, std::nano>;

// Reads a Go-style duration ("1h30m", "1.5h", "300ms", "2m3.5s"). "0",
// "0s" and any text starting with "-" are zero; a sum past 2^64 - 1 ns is
// cut to it. Nothing when the text is not a duration.
std::optional<PluginDuration> parse_duration(std::string_view text);

}  // namespace kelvo::registry::credential_provider
