/*
 * Turns a dead guest into a shim exit through two waits in a row, each raced against
 * exit_requested, so a shutdown already under way ends the coroutine at whichever wait it has
 * reached.
 */
#include "shim/sandbox/guest_dead_watchdog.hpp"

#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/log/logger.hpp"
#include "shim/sandbox/log_target.hpp"

namespace kelvo::shim::sandbox {

platform::Awaitable<void> guest_dead_watchdog(platform::async::CancellationToken guest_dead,
                                              platform::async::CancellationToken exit_requested,
                                              platform::async::Duration grace, platform::async::Clock& clock) {
  const bool dead = co_await platform::async::until_cancelled(exit_requested, guest_dead.cancelled());
  if (!dead) co_return;
  // False means exit_requested came before the sleep ended, so no second request and no misleading
  // log line follow.
  const bool waited = co_await platform::async::until_cancelled(exit_requested, clock.sleep(grace));
  if (!waited) co_return;
  platform::log::info(kShimLogTarget, "guest dead for >{}, self-terminating shim to trigger cleanup",
                      platform::duration_text(grace));
  exit_requested.cancel();
}

}  // namespace kelvo::shim::sandbox
