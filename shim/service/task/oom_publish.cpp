// The OOM publications the guest watcher and the exit monitors share.
#include <google/protobuf/any.pb.h>

#include "cgroups/v2/metrics.pb.h"
#include "containerd/events/task.pb.h"
#include "platform/log/logger.hpp"
#include "shim/service/task/oom.hpp"

namespace kelvo::shim::service::task {

namespace {

namespace log = platform::log;

constexpr auto kOomPublishDeadline = std::chrono::seconds(5);
constexpr auto kStatsCallDeadline = std::chrono::seconds(5);

// The last count published for `container_id`, read once under the lock.
platform::Awaitable<std::uint64_t> published_count(const sandbox::SandboxEvents& record,
                                                   const std::string& container_id) {
  auto published = co_await record.oom_counts->lock();
  const auto found = published->find(container_id);
  co_return found == published->end() ? 0 : found->second;
}

}  // namespace

platform::Awaitable<bool> publish_task_oom(std::shared_ptr<events::EventPublisher> publisher,
                                           std::string namespace_name, std::string container_id) {
  containerd::events::TaskOOM event;
  event.set_container_id(container_id);
  google::protobuf::Any any;
  any.set_type_url(event.GetTypeName());
  any.set_value(event.SerializeAsString());
  auto published =
      co_await publisher->publish(std::move(namespace_name), "/tasks/oom", std::move(any), kOomPublishDeadline);
  if (!published) {
    log::error(kOomLogTarget, "Failed to publish TaskOOM for {}: {}", container_id, published.error().to_string());
    co_return false;
  }
  co_return true;
}

platform::Awaitable<bool> publish_oom_if_new(sandbox::SandboxEvents record, std::string container_id,
                                             std::optional<std::uint64_t> oom_kill) {
  // Held across the publish: a watcher and a monitor must not both publish one kill.
  auto published = co_await record.oom_counts->lock();
  const auto found = published->find(container_id);
  const std::uint64_t last = found == published->end() ? 0 : found->second;
  const std::uint64_t count = oom_kill.value_or(last + 1);
  if (count <= last) co_return false;
  const bool accepted = co_await publish_task_oom(record.publisher, record.namespace_name, container_id);
  if (!accepted) co_return false;
  (*published)[container_id] = count;
  co_return true;
}

platform::Awaitable<std::optional<std::uint64_t>> guest_oom_kill_count(protocol::TaskClient client,
                                                                       std::string container_id) {
  protocol::task::StatsRequest request;
  request.set_id(container_id);
  auto reply = co_await client.stats(protocol::Context(std::chrono::nanoseconds(kStatsCallDeadline).count()), request);
  if (!reply) {
    log::warn(kOomLogTarget, "stats for {} unavailable: {}", container_id, reply.error().to_string());
    co_return std::nullopt;
  }
  io::containerd::cgroups::v2::Metrics metrics;
  if (!reply->has_stats() || !metrics.ParseFromString(reply->stats().value()) || !metrics.has_memory_events()) {
    log::warn(kOomLogTarget, "stats for {} carry no memory.events", container_id);
    co_return std::nullopt;
  }
  co_return metrics.memory_events().oom_kill();
}

platform::Awaitable<void> attribute_oom_kill_at_exit(sandbox::SandboxEvents record, protocol::TaskClient client,
                                                     std::string container_id) {
  const auto count = co_await guest_oom_kill_count(std::move(client), container_id);
  if (!count) {
    log::warn(kOomLogTarget, "skipping OOM check for {}", container_id);
    co_return;
  }
  const bool published = co_await publish_oom_if_new(record, container_id, count);
  if (published) {
    log::info(kOomLogTarget, "OOM event for container {} (from exit monitor, oom_kill={})", container_id, *count);
    co_return;
  }
  const auto last = co_await published_count(record, container_id);
  if (last < *count) {
    log::warn(kOomLogTarget, "OOM kill of container {} left unattributed (oom_kill={})", container_id, *count);
  } else if (*count != 0) {
    log::info(kOomLogTarget, "OOM event for container {} already published (oom_kill={})", container_id, *count);
  }
}

}  // namespace kelvo::shim::service::task
