#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-types/duration.hpp"
#include "sdk/qiz-forgix-types/shared_handle.hpp"

// Declared here so that this header does not pull in Asio.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace kelvo::platform::async {
class Clock;
}  // namespace kelvo::platform::async

namespace qiz::forgix::async {

using types::Duration;

// Completes once its duration has passed; destroying it cancels the timer.
using Sleep = boost::asio::awaitable<void, boost::asio::any_io_executor>;

// The SDK's only way to wait.
class AsyncSleep {
 public:
  virtual ~AsyncSleep() = default;
  virtual std::string debug() const = 0;
  // The wait counts from this call, not from the first await.
  virtual Sleep sleep(Duration duration) const = 0;
};

using SharedAsyncSleep = types::SharedHandle<AsyncSleep, "SharedAsyncSleep">;

// Sleeps on a platform clock (the real one unless a test passes its own). A
// duration beyond the clock's range never elapses.
class RuntimeSleep final : public AsyncSleep {
 public:
  RuntimeSleep();
  explicit RuntimeSleep(kelvo::platform::async::Clock& clock);

  // AsyncSleep
  std::string debug() const override { return "RuntimeSleep"; }
  Sleep sleep(Duration duration) const override;

  // The same wait, except that cancelled it ends without an exception: for
  // a race that cancels the sleep it lost, where unwinding is all the cost.
  Sleep quiet_sleep(Duration duration) const;

  // The end of a wait of `duration` from now when this sleeps on the real
  // clock, which a race keeps as a plain timer instead of a sleeping task.
  std::optional<std::chrono::steady_clock::time_point> real_clock_deadline(Duration duration) const;

 private:
  kelvo::platform::async::Clock* clock_;
};

}  // namespace qiz::forgix::async
