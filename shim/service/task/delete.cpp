// Delete: forgets the process, asks the guest to delete it and, for a
// container, releases what the host holds for it.
#include "containerd/events/task.pb.h"
#include "platform/async/spawn.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/container_id.hpp"
#include "shim/service/task/exit_monitor.hpp"
#include "shim/service/task/forward.hpp"

namespace kelvo::shim::service::task {

namespace {

namespace log = platform::log;
using platform::ttrpc::Code;

constexpr auto kDeleteCallCap = std::chrono::seconds(120);

api::DeleteResponse synthetic_response(const platform::async::Clock& clock) {
  const auto exit = synthetic_exit(clock);
  api::DeleteResponse response;
  response.set_pid(0);
  response.set_exit_status(exit.exit_status());
  *response.mutable_exited_at() = exit.exited_at();
  return response;
}

// Checks the claims back in one by one; a failure does not stop the rest.
Awaitable<void> check_in_claims(std::shared_ptr<vm::drives::DrivePool> pool,
                                std::vector<vm::drives::PoolDrive> claims) {
  for (auto& claim : claims) {
    auto returned = co_await vm::drives::checkin_device(pool, std::move(claim));
    if (!returned)
      log::warn(kServiceLogTarget, "Delete: KWJ block drive checkin failed: {}", returned.error().to_string());
  }
}

}  // namespace

Awaitable<TtrpcResult<api::DeleteResponse>> Service::delete_task(const RequestContext& context,
                                                                 api::DeleteRequest request) {
  log::info(kServiceLogTarget, "Delete: id={} exec_id={}", request.id(), request.exec_id());
  const TaskKey key(request.id(), request.exec_id());
  (co_await task_tables.records.lock())->erase(key);
  (co_await task_tables.exit_receivers.lock())->erase(key);
  (co_await task_tables.exit_senders.lock())->erase(key);
  co_await remove_binary_files(key);

  std::optional<protocol::TaskClient> client;
  std::shared_ptr<vm::drives::DrivePool> pool;
  {
    auto state = co_await shim->state->lock();
    if (const auto* running = std::get_if<sandbox::Running>(&*state)) {
      client = running->task;
      pool = running->drive_pool;
    }
  }

  api::DeleteResponse response;
  if (agent_dead()) {
    log::warn(kServiceLogTarget, "Delete: agent unreachable, returning synthetic response");
    response = synthetic_response(*clock);
  } else if (client) {
    auto reply = co_await client->delete_task(agent_call_timeout(context, kDeleteCallCap), request);
    if (reply) {
      response = std::move(*reply);
    } else if (agent_dead()) {
      log::warn(kServiceLogTarget, "Delete: agent became unreachable, returning synthetic response");
      response = synthetic_response(*clock);
    } else {
      auto status = agent_error_status(reply.error());
      // A guest that has lost the container answers NOT_FOUND to every
      // retry: release the host side anyway, or it stays for the sandbox's life.
      if (request.exec_id().empty() && status.to_status().is(Code::NotFound)) {
        co_await release_container(request.id(), pool);
      }
      co_return std::unexpected(status.to_ttrpc());
    }
  } else {
    log::warn(kServiceLogTarget, "Delete: sandbox not running, returning synthetic response");
    response = synthetic_response(*clock);
  }

  if (request.exec_id().empty()) co_await release_container(request.id(), pool);

  containerd::events::TaskDelete event;
  event.set_container_id(request.id());
  event.set_pid(response.pid());
  event.set_exit_status(response.exit_status());
  if (response.has_exited_at()) *event.mutable_exited_at() = response.exited_at();
  co_await publish("/tasks/delete", event);
  co_return response;
}

Awaitable<void> Service::remove_binary_files(const TaskKey& key) {
  auto files = co_await task_tables.take_binary_files(key);
  if (files.empty()) co_return;
  auto remove = [files = std::move(files)] {
    for (const auto& file : files) {
      std::error_code error;
      if (!std::filesystem::remove(file, error) && error) {
        log::warn(kServiceLogTarget, "Delete: remove {}: {}", file.native(), error.message());
      }
    }
  };
  co_await pool->run(std::move(remove));
}

Awaitable<void> Service::release_container(std::string id, std::shared_ptr<vm::drives::DrivePool> pool) {
  if (const auto container = shared_types::ContainerId::parse(id)) {
    container_resources.stop_mount_watcher(*container);
    {
      auto state = co_await shim->state->lock();
      if (auto* running = std::get_if<sandbox::Running>(&*state)) running->container_ids.erase(id);
    }
    (co_await shim->events.oom_counts->lock())->erase(id);
  }
  auto claims = container_resources.take_block_claims(id);
  if (!claims || !pool) co_return;
  // A task of its own, so that a caller that goes away never abandons it halfway.
  auto cleanup = platform::async::spawn(co_await boost::asio::this_coro::executor, platform::async::CancellationToken(),
                                        "KWJ block cleanup", check_in_claims(std::move(pool), std::move(*claims)));
  co_await cleanup.join();
}

}  // namespace kelvo::shim::service::task
