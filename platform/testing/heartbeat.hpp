#pragma once

#include <filesystem>

#include <boost/asio/io_context.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::platform::testing {

// Runs `work` on `io`, which has one thread, beside a heartbeat of three short
// timer waits; the heartbeat then creates `gate`, the file a stand-in holds
// `work` on. True when `work` had ended before the heartbeat did. A `work`
// that blocks the thread never lets the heartbeat beat, and the run fails.
bool ended_before_heartbeat(boost::asio::io_context& io, Awaitable<void> work, const std::filesystem::path& gate);

}  // namespace kelvo::platform::testing
