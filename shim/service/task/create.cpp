// Create: a container of the pod made in the guest from containerd's bundle.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "containerd/events/task.pb.h"
#include "platform/log/logger.hpp"
#include "shared-types/container_id.hpp"
#include "shim/csi/kubelet_mounts.hpp"
#include "shim/selinux_mcs/pod_identity.hpp"
#include "shim/service/running_sandbox.hpp"
#include "shim/service/task/bundle_spec.hpp"
#include "shim/service/task/create_steps.hpp"
#include "shim/service/task/forward.hpp"
#include "shim/service/task/guest_entry_sink.hpp"

namespace kelvo::shim::service::task {

namespace {

namespace log = platform::log;
using create_steps::CreateState;

// Steps 4 to 6: the bundle's spec and the rewrites that need no volume.
Awaitable<ServiceResult<void>> read_spec(CreateState& state) {
  auto& service = state.service;
  auto spec = co_await read_bundle_spec(*service.pool, state.request.bundle());
  if (!spec) co_return std::unexpected(HandlerError::shim(spec.error().to_string()));
  state.spec = std::move(*spec);
  dedup_process_env(state.spec);
  merge_default_rlimits(state.spec, service.shim->host.rlimits);
  bool share_pid = false;
  bool share_ipc = false;
  {
    auto locked = co_await service.shim->state->lock();
    const auto* running = std::get_if<sandbox::Running>(&*locked);
    if (running == nullptr) co_return std::unexpected(not_running(*locked));
    share_pid = running->pid_mode == runtime::v1::NODE;
    share_ipc = running->ipc_mode == runtime::v1::NODE;
  }
  set_shared_namespace_paths(state.spec, share_pid, share_ipc);
  co_return ServiceResult<void>{};
}

// Step 26: where the guest's termination log is copied back to, if anywhere.
std::optional<TerminationLogTarget> termination_log(const CreateState& state) {
  const auto source = csi::termination_log_source(oci::mounts_of(state.spec));
  if (!source) return std::nullopt;
  return termination_log_target(*source, state.pod_root, state.request.id());
}

// Step 27.
void drop_image_volume_mounts(CreateState& state) {
  const auto dropped = csi::take_cri_image_volume_mounts(state.spec);
  if (dropped.empty()) return;
  log::info(kServiceLogTarget,
            "Create: dropped {} CRI image-volume mount(s) for {} ({}); the guest agent materializes these from the "
            "image config",
            dropped.size(), state.request.id(), fmt::join(dropped, ", "));
}

// Steps 31 to 35: what the Task service keeps of the new container.
Awaitable<void> record_container(CreateState& state, std::optional<TerminationLogTarget> termination_target) {
  auto& service = state.service;
  const auto& request = state.request;
  if (!request.stdin().empty() || !request.stdout().empty() || !request.stderr().empty()) {
    TaskRecord record(request.stdin(), request.stdout(), request.stderr(), request.terminal());
    record.termination_log = std::move(termination_target);
    co_await service.task_tables.insert_task(TaskKey(request.id(), ""), std::move(record));
  }
}

Awaitable<void> track_container(Service& service, const std::string& id) {
  auto [sender, receiver] = exit_watch::channel();
  co_await service.task_tables.insert_exit_sender(TaskKey(id, ""), std::move(sender));
  co_await service.task_tables.insert_exit_receiver(TaskKey(id, ""), std::move(receiver));
  auto valid = shared_types::ContainerId::parse(id);
  if (!valid) {
    log::warn(kServiceLogTarget, "create: not tracking unparseable container id {}: {}", id, valid.error().to_string());
    co_return;
  }
  auto locked = co_await service.shim->state->lock();
  if (auto* running = std::get_if<sandbox::Running>(&*locked)) running->container_ids.insert(id);
}

Awaitable<ServiceResult<api::CreateTaskResponse>> create_container(CreateState& state) {
  auto& service = state.service;
  if (auto read = co_await read_spec(state); !read) co_return std::unexpected(std::move(read.error()));
  co_await service.selinux_mcs_level.apply(state.spec);
  auto agent = co_await running_agent_client(service.shim->state);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  state.agent = std::move(*agent);

  if (auto copied = co_await create_steps::copy_host_sources(state); !copied) {
    co_return std::unexpected(std::move(copied.error()));
  }
  if (auto attached = co_await create_steps::attach_volumes(state); !attached) {
    co_return std::unexpected(std::move(attached.error()));
  }
  if (auto loaded = co_await create_steps::load_container_image(state); !loaded) {
    co_return std::unexpected(std::move(loaded.error()));
  }
  if (auto counted = co_await create_steps::count_down_disk_throttle(service); !counted) {
    co_return std::unexpected(std::move(counted.error()));
  }
  auto termination_target = termination_log(state);
  drop_image_volume_mounts(state);

  auto container = create_container_request(state.request.id(), state.image_reference, state.spec);
  if (!container) co_return std::unexpected(HandlerError::shim(container.error().to_string()));
  auto created = co_await state.agent->create_container(state.call, *container);
  if (!created) {
    co_return std::unexpected(HandlerError::shim(fmt::format("create_container: {}", created.error().to_string())));
  }
  auto set_up = co_await volume::send_volume_setups(*state.agent, state.call, std::move(state.deferred_setups));
  if (!set_up) co_return std::unexpected(HandlerError::shim(set_up.error().to_string()));

  co_await record_container(state, std::move(termination_target));
  auto task = co_await running_task_client(service.shim->state);
  if (!task) co_return std::unexpected(std::move(task.error()));
  auto reply = co_await task->create(state.call, state.request);
  if (!reply) co_return std::unexpected(agent_error_status(reply.error()));
  state.watcher.keep();
  co_await track_container(service, state.request.id());

  containerd::events::TaskCreate event;
  event.set_container_id(state.request.id());
  event.set_bundle(state.request.bundle());
  event.set_pid(reply->pid());
  co_await service.publish("/tasks/create", event);
  co_return std::move(*reply);
}

}  // namespace

Awaitable<TtrpcResult<api::CreateTaskResponse>> Service::create(const RequestContext& context,
                                                                api::CreateTaskRequest request) {
  log::info(kServiceLogTarget, "Create: id={}", request.id());
  if (agent_dead()) co_return std::unexpected(agent_unreachable().to_ttrpc());
  // Armed only while a file system's SetupVolume is in flight: abandoning the
  // request then leaves the guest in a state only a teardown clears.
  volume::TeardownGuard guard(shim->signals.guest_dead);
  CreateState state(*this, request, agent_call_timeout(context, create_steps::kCreateCallCap), guard, context.deadline);
  state.sink = std::make_shared<GuestEntrySink>(weak_from_this());
  auto created = co_await create_container(state);
  if (!created) co_return std::unexpected(created.error().to_ttrpc());
  co_return std::move(*created);
}

}  // namespace kelvo::shim::service::task
