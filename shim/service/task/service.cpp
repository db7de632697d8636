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
