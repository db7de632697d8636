#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "shim/throttle/throttle.hpp"

// The VM monitor's metrics FIFO: JSON lines whose device throttling counts
// feed the throttle report.
namespace kelvo::shim::vm::metrics {

// The monitor runs under the sandbox's uid, so its lines are not trusted to
// end: longer ones are dropped with a warning instead of buffered.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
// Nor are its device names trusted to stay few and short: each new one is an
// entry in the registry. A VM has a handful of devices with short names, so
// counts of devices past the first kMaxDevices, or with longer names, are
// dropped with one warning.
inline constexpr std::size_t kMaxDevices = 256;
inline constexpr std::size_t kMaxDeviceKeyBytes = 256;

// Adds the throttling counts of every line to `registry` until `stop` is
// cancelled, the FIFO ends or a read fails.
platform::Awaitable<void> read_metrics_fifo(boost::asio::posix::stream_descriptor fifo,
                                            std::shared_ptr<throttle::ThrottleRegistry> registry,
                                            platform::async::CancellationToken stop);

}  // namespace kelvo::shim::vm::metrics
