#include "sdk/qiz-forgix-async/race.hpp"

namespace qiz::forgix::async {

Sleep sleep_for_race(const AsyncSleep& sleep, Duration duration) {
  if (const auto* runtime = dynamic_cast<const RuntimeSleep*>(&sleep)) return runtime->quiet_sleep(duration);
  return sleep.sleep(duration);
}

}  // namespace qiz::forgix::async
