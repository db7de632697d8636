#include "shim/sandbox/wait_sandbox.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log/logger.hpp"
#include "protocol/timestamp.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/sandbox_id_check.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace sandbox_api = protocol::sandbox_api;
using platform::Awaitable;
using platform::async::TimePoint;

// The guest's death counts only outside a stop: a stop's own teardown ends the guest too.
bool died_outside_a_stop(const KelvoSandboxShim& shim) {
  return shim.signals.guest_dead.is_cancelled() && !shim.signals.end.stopping();
}

// Wakes on the stop, on a death that counts, or at the deadline; a part that
// cannot happen any more waits for the stop instead.
Awaitable<void> next_wake(KelvoSandboxShim& shim, std::optional<TimePoint> deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto death = shim.signals.guest_dead.is_cancelled() ? shim.signals.sandbox_stopped.cancelled()
                                                      : shim.signals.guest_dead.cancelled();
  auto timer = deadline ? shim.services.clock->sleep_until(*deadline) : shim.signals.sandbox_stopped.cancelled();
  co_await (shim.signals.sandbox_stopped.cancelled() || std::move(death) || std::move(timer));
}

}  // namespace

Awaitable<SandboxResult<sandbox_api::WaitSandboxResponse>> wait_sandbox(KelvoSandboxShim& shim,
                                                                        const platform::ttrpc::RequestContext& context,
                                                                        sandbox_api::WaitSandboxRequest request) {
  if (auto mismatch = check_sandbox_id(shim.sandbox_id.full(), request.sandbox_id())) {
    co_return std::unexpected(std::move(*mismatch));
  }
  platform::log::info(kShimLogTarget, "WaitSandbox: id={}", request.sandbox_id());
  std::optional<TimePoint> deadline;
  if (context.timeout.count() > 0) deadline = shim.services.clock->now() + context.timeout;

  for (;;) {
    // The signals first: one set by the time the deadline passes still counts.
    sandbox_api::WaitSandboxResponse response;
    const auto now = [&shim] { return shim.services.clock->system_now(); };
    if (shim.signals.sandbox_stopped.is_cancelled()) {
      *response.mutable_exited_at() = protocol::timestamp_of(shim.signals.end.stopped_at().value_or(now()));
      co_return response;
    }
    if (died_outside_a_stop(shim)) {
      response.set_exit_status(kGuestDeadExitStatus);
      *response.mutable_exited_at() = protocol::timestamp_of(shim.signals.end.guest_dead_at().value_or(now()));
      co_return response;
    }
    if (deadline && shim.services.clock->now() >= *deadline) {
      co_return std::unexpected(SandboxError::other("WaitSandbox: caller deadline exceeded"));
    }
    co_await next_wake(shim, deadline);
  }
}

}  // namespace kelvo::shim::sandbox
