#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::platform::fs {

// Writes what the non-blocking `fd` takes now of `pieces`, one after another,
// from byte `written` of them all on, in as few writes as it takes them in:
// true once all are in, false when `fd` would block. Interrupted and short
// writes are retried and counted in `written`. SIGPIPE is held back meanwhile
// (SigpipeHeld): a pipe whose reader has gone gives EPIPE.
Result<bool> write_gathered_available(int fd, std::span<const std::string_view> pieces, std::size_t& written);

}  // namespace kelvo::platform::fs
