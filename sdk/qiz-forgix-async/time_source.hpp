#pragma once

#include <string>

#include "sdk/qiz-forgix-types/shared_handle.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"

namespace kelvo::platform::async {
class Clock;
}  // namespace kelvo::platform::async

namespace qiz::forgix::async {

using types::SystemTime;

// The SDK's only way to read the wall clock.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual std::string debug() const = 0;
  virtual SystemTime now() const = 0;
};

using SharedTimeSource = types::SharedHandle<TimeSource, "SharedTimeSource">;

// The wall clock of a platform clock (the real one unless a test passes its own).
class SystemTimeSource final : public TimeSource {
 public:
  SystemTimeSource();
  explicit SystemTimeSource(const kelvo::platform::async::Clock& clock);

  // TimeSource
  std::string debug() const override { return "SystemTimeSource"; }
  SystemTime now() const override;

 private:
  const kelvo::platform::async::Clock* clock_;
};

// Always the same instant, to pin a request to one time.
class StaticTimeSource final : public TimeSource {
 public:
  explicit StaticTimeSource(SystemTime time) : time_(time) {}

  // TimeSource
  std::string debug() const override;
  SystemTime now() const override { return time_; }

 private:
  SystemTime time_;
};

// A shared StaticTimeSource in one step.
SharedTimeSource shared_static_time_source(SystemTime time);

}  // namespace qiz::forgix::async
