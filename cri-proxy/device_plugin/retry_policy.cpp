/*
 * Repeats an attempt with doubling waits until it succeeds, is cancelled or has used up its
 * waiting time.
 */
#include "cri-proxy/device_plugin/retry_policy.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace kelvo::cri_proxy::device_plugin {

namespace asio = boost::asio;

std::optional<RetryPolicy::Duration> RetryWaits::next() {
  const RetryPolicy::Duration wait = next_;
  // Only waits count towards the limit, not the time the attempts take. Starting at 1 s with a
  // longest wait of 4 s and a limit of 10 s, the waits are 1, 2 and 4; another 4 would make 11, so
  // it ends at 7.
  if (spent_ + wait > policy_.limit()) return std::nullopt;
  spent_ += wait;
  next_ = std::min(wait * 2, policy_.longest());
  return wait;
}

platform::Awaitable<platform::Result<void>> retry(
    const RetryPolicy& policy, platform::async::Clock& clock,
    std::function<platform::Awaitable<platform::Result<void>>()> attempt,
    std::function<void(const platform::Error&, RetryPolicy::Duration)> before_wait) {
  RetryWaits waits(policy);
  for (;;) {
    auto outcome = co_await attempt();
    if (outcome) co_return outcome;
    // An attempt cut short by our own cancellation is no failure to report.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return outcome;
    const auto wait = waits.next();
    // Out of waits: the last error goes to the caller and is not passed to before_wait, which runs
    // only when another attempt is planned.
    if (!wait) co_return outcome;
    before_wait(outcome.error(), *wait);
    co_await clock.sleep(*wait);
  }
}

}  // namespace kelvo::cri_proxy::device_plugin
