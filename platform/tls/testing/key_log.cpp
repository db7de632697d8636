/*
 * Turns each logged secret into one line of text and keeps the lines in the order they were
 * logged.
 */
#include "platform/tls/testing/key_log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kelvo::platform::tls::testing {

void KeyLog::log(std::string_view label, std::span<const std::uint8_t> client_random,
                 std::span<const std::uint8_t> secret) {
  // The format applies to each joined byte, so {0x0a, 0xff} prints as "0aff" with its leading zero
  // kept.
  lines_.push_back(fmt::format("{} {:02x} {:02x}", label, fmt::join(client_random, ""), fmt::join(secret, "")));
}

}  // namespace kelvo::platform::tls::testing
