// Kill: a best-effort forward to the guest that never fails towards
// containerd, and the watchdog that forces the sandbox down when a SIGKILL is
// not honoured.
#include "shim/service/task/kill.hpp"

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/spawn.hpp"
#include "platform/log/logger.hpp"
#include "shim/service/running_sandbox.hpp"
#include "shim/service/task/forward.hpp"

namespace kelvo::shim::service::task {

namespace log = platform::log;

Awaitable<void> sigkill_watchdog(platform::async::Clock& clock, std::string id, exit_watch::Receiver receiver,
                                 platform::async::CancellationToken agent_dead) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto deadline = clock.now() + kSigkillDeadline;
  auto outcome =
      co_await (exit_watch::wait(std::move(receiver)) || agent_dead.cancelled() || clock.sleep_until(deadline));
  if (outcome.index() != 2) co_return;
  log::warn(kServiceLogTarget,
            "Kill: SIGKILL for {} not honored within {}s; declaring agent uncontrollable to force VM teardown", id,
            kSigkillDeadline.count());
  agent_dead.cancel();
}

Awaitable<TtrpcResult<Service::Empty>> Service::kill(const RequestContext& context, api::KillRequest request) {
  log::info(kServiceLogTarget, "Kill: id={} exec_id={} signal={} all={}", request.id(), request.exec_id(),
            request.signal(), request.all());
  if (agent_dead()) {
    log::warn(kServiceLogTarget, "Kill: VM/agent dead, nothing to signal");
    co_return Empty();
  }
  bool escalate = false;
  if (request.signal() == SIGKILL && request.exec_id().empty()) {
    std::optional<exit_watch::Receiver> receiver;
    {
      auto receivers = co_await task_tables.exit_receivers.lock();
      if (auto found = receivers->find(TaskKey(request.id(), "")); found != receivers->end()) {
        receiver = found->second;
      }
    }
    if (receiver) {
      log::info(kServiceLogTarget, "Kill: arming SIGKILL watchdog for {} (deadline={}s)", request.id(),
                kSigkillDeadline.count());
      const auto executor = co_await boost::asio::this_coro::executor;
      platform::async::spawn(executor, shim->signals.shutdown, "sigkill watchdog",
                             sigkill_watchdog(*clock, request.id(), std::move(*receiver), shim->signals.guest_dead));
    } else {
      log::info(kServiceLogTarget, "Kill: no exit_watch for {}, will escalate on forward failure", request.id());
      escalate = true;
    }
  }
  auto client = co_await running_task_client(shim->state);
  if (!client) {
    log::warn(kServiceLogTarget, "Kill: sandbox not running, nothing to signal");
    co_return Empty();
  }
  auto forwarded = co_await client->kill(agent_call_timeout(context, kQueryCallCap), request);
  if (!forwarded) {
    log::warn(kServiceLogTarget, "Kill: best-effort signal forward for {} (signal={}) failed: {}", request.id(),
              request.signal(), forwarded.error().to_string());
    if (escalate) {
      log::warn(kServiceLogTarget,
                "Kill: SIGKILL forward failed and no exit_watch to arm watchdog; declaring agent unreachable to "
                "force VM teardown");
      shim->signals.guest_dead.cancel();
    }
  }
  co_return Empty();
}

}  // namespace kelvo::shim::service::task
