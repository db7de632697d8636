#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/guarded.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"
#include "shared-types/container_id.hpp"
#include "shim/host/cpu_limit.hpp"
#include "shim/mount_sync/watcher_registry.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/selinux_mcs/mcs_level.hpp"
#include "shim/service/handler_error.hpp"
#include "shim/service/running_sandbox.hpp"
#include "shim/service/sandbox_images.hpp"
#include "shim/service/service_dependencies.hpp"
#include "shim/service/task/container_host_resources.hpp"
#include "shim/service/task/exit_watch.hpp"
#include "shim/service/task/task_key.hpp"
#include "shim/service/task/task_record.hpp"
#include "shim/service/task/task_tables.hpp"
#include "shim/service/volume/yrs_volume_seams.hpp"
#include "shim/vm/drives/drive_pool.hpp"

// containerd's task service for the sandbox's containers, mostly answered by
// forwarding to the guest agent.
namespace kelvo::shim::service::task {

namespace api = protocol::task;
namespace sr = protocol::sr;
using platform::Awaitable;
using protocol::TtrpcResult;

// The shim object, the images, the pool and the clock are its dependency record's.
class Service final : public protocol::TaskService,
                      public ServiceDependencies,
                      public std::enable_shared_from_this<Service> {
 public:
  using RequestContext = platform::ttrpc::RequestContext;

  explicit Service(ServiceDependencies dependencies) : ServiceDependencies(std::move(dependencies)) {}

  TaskTables task_tables;
  ContainerHostResources container_resources;
  // The MCS level every container of the sandbox runs with, learned by the first Create.
  selinux_mcs::McsLevel selinux_mcs_level;

  // The host and the subsystems this service calls on; tests swap in their own.
  shared_types::HostPaths host_paths;
  // What the image loader reaches of this sandbox.
  host_image::LoadContext image_load_context() const;
  // The shim's own CPU cap, applied by the first Start (it runs once per process).
  std::function<void()> apply_cpu_cap = host::apply_once;
  // What the network file-system volumes reach beyond the guest.
  volume::YrsVolumeSeams yrs_volumes;

  // container_resources' mount watchers, on this service's pool and clock.
  mount_sync::MountWatchers& mount_watchers(const boost::asio::any_io_executor& executor);

  // Handlers that talk to the guest test this first and send nothing once it holds.
  bool agent_dead() const { return shim->signals.guest_dead.is_cancelled(); }

  // Forwards `event` on `topic` to containerd with a 5 s deadline; a failure
  // is logged, and returned for the caller to go on.
  Awaitable<TtrpcResult<void>> publish(std::string topic, const google::protobuf::MessageLite& event);

  // protocol::TaskService
  Awaitable<TtrpcResult<api::StateResponse>> state(const RequestContext& context, api::StateRequest request) override;
  Awaitable<TtrpcResult<api::CreateTaskResponse>> create(const RequestContext& context,
                                                         api::CreateTaskRequest request) override;
  Awaitable<TtrpcResult<api::StartResponse>> start(const RequestContext& context, api::StartRequest request) override;
  Awaitable<TtrpcResult<api::DeleteResponse>> delete_task(const RequestContext& context,
                                                          api::DeleteRequest request) override;
  Awaitable<TtrpcResult<api::PidsResponse>> pids(const RequestContext& context, api::PidsRequest request) override;
  Awaitable<TtrpcResult<Empty>> pause(const RequestContext& context, api::PauseRequest request) override;
  Awaitable<TtrpcResult<Empty>> resume(const RequestContext& context, api::ResumeRequest request) override;
  Awaitable<TtrpcResult<Empty>> checkpoint(const RequestContext& context, api::CheckpointTaskRequest request) override;
  Awaitable<TtrpcResult<Empty>> kill(const RequestContext& context, api::KillRequest request) override;
  Awaitable<TtrpcResult<Empty>> exec(const RequestContext& context, api::ExecProcessRequest request) override;
  Awaitable<TtrpcResult<Empty>> resize_pty(const RequestContext& context, api::ResizePtyRequest request) override;
  Awaitable<TtrpcResult<Empty>> close_io(const RequestContext& context, api::CloseIORequest request) override;
  Awaitable<TtrpcResult<Empty>> update(const RequestContext& context, api::UpdateTaskRequest request) override;
  Awaitable<TtrpcResult<api::WaitResponse>> wait(const RequestContext& context, api::WaitRequest request) override;
  Awaitable<TtrpcResult<api::StatsResponse>> stats(const RequestContext& context, api::StatsRequest request) override;
  Awaitable<TtrpcResult<api::ConnectResponse>> connect(const RequestContext& context,
                                                       api::ConnectRequest request) override;
  Awaitable<TtrpcResult<Empty>> shutdown(const RequestContext& context, api::ShutdownRequest request) override;

 private:
  // A deleted container's host side: its mount watcher, its container-set and
  // OOM entries and its block-device claims, checked back into `pool` when the
  // sandbox runs.
  Awaitable<void> release_container(std::string id, std::shared_ptr<vm::drives::DrivePool> pool);
  // Removes the "binary://" output files of the task `key`.
  Awaitable<void> remove_binary_files(const TaskKey& key);
  // The VM monitor's pid, 0 when none runs.
  Awaitable<std::uint32_t> vm_monitor_pid();
};

// Service::publish for those that hold only the sandbox's events.
Awaitable<TtrpcResult<void>> publish_event(const sandbox::SandboxEvents& sandbox_events, std::string topic,
                                           const google::protobuf::MessageLite& event);

}  // namespace kelvo::shim::service::task
