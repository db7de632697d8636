#include "shim/service/task/service.hpp"

#include <utility>

#include "platform/log/logger.hpp"
#include "shim/sandbox/log_target.hpp"

namespace kelvo::shim::service::task {

namespace {

constexpr auto kPublishDeadline = std::chrono::seconds(5);

}  // namespace

mount_sync::MountWatchers& Service::mount_watchers(const boost::asio::any_io_executor& executor) {
  return container_resources.mount_watchers(mount_sync::WatcherRuntime(executor, *pool, *clock),
                                            shim->signals.guest_dead);
}

host_image::LoadContext Service::image_load_context() const { return images->load_context(*shim, *pool, *clock); }

Awaitable<ServiceResult<protocol::TaskClient>> Service::task_client() {
  auto state = co_await shim->state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*state);
  if (running == nullptr) co_return std::unexpected(not_running(*state));
  co_return running->task;
}

Awaitable<ServiceResult<protocol::AgentClient>> Service::agent_client() {
  co_return co_await running_agent_client(shim->state);
}

Awaitable<ServiceResult<bool>> Service::disk_throttle_deferred() {
  auto state = co_await shim->state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*state);
  if (running == nullptr) co_return std::unexpected(not_running(*state));
  co_return running->disk_throttle_deferred != 0;
}

Awaitable<ServiceResult<void>> Service::apply_disk_throttle() {
  vm::DriveRateLimit limit;
  std::shared_ptr<std::atomic<bool>> applied;
  {
    auto state = co_await shim->state->lock();
    const auto* running = std::get_if<sandbox::Running>(&*state);
    if (running == nullptr) co_return std::unexpected(not_running(*state));
    limit = running->disk_rate_limit;
    applied = running->throttle_applied;
  }
  if (limit.bandwidth == 0 && limit.ops == 0) {
    applied->store(true);
    co_return ServiceResult<void>{};
  }
  auto backend = co_await shim->vm.backend->lock();
  if (applied->exchange(true)) co_return ServiceResult<void>{};
  auto attached = co_await (*backend)->attach_drive("overlay", std::nullopt, limit);
  if (!attached) {
    applied->store(false);
    co_return std::unexpected(HandlerError::shim("apply disk throttle: " + attached.error().to_string()));
  }
  co_return ServiceResult<void>{};
}

Awaitable<TtrpcResult<void>> publish_event(const sandbox::SandboxEvents& sandbox_events, std::string topic,
                                           const google::protobuf::MessageLite& event) {
  google::protobuf::Any any;
  any.set_type_url(event.GetTypeName());
  any.set_value(event.SerializeAsString());
  auto published = co_await sandbox_events.publisher->publish(sandbox_events.namespace_name, topic, std::move(any),
                                                              kPublishDeadline);
  if (!published)
    platform::log::error(sandbox::kShimLogTarget, "Failed to publish {}: {}", topic, published.error().to_string());
  co_return published;
}

Awaitable<TtrpcResult<void>> Service::publish(std::string topic, const google::protobuf::MessageLite& event) {
  co_return co_await publish_event(shim->events, std::move(topic), event);
}

}  // namespace kelvo::shim::service::task
