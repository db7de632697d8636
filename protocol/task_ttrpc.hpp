#pragma once

#include <google/protobuf/empty.pb.h>

#include "containerd/runtime/task/v2/shim.pb.h"
#include "platform/ttrpc/client.hpp"
#include "protocol/context.hpp"
#include "protocol/typed_ttrpc.hpp"

namespace kelvo::protocol {

namespace task = containerd::task::v2;

// containerd's task service as the guest agent serves it, on the same
// connection as the agent's own service.
class TaskClient : private ServiceClient {
 public:
  static constexpr std::string_view kService = "containerd.task.v2.Task";
  using Empty = google::protobuf::Empty;

  explicit TaskClient(platform::ttrpc::Client client) : ServiceClient(std::move(client), kService) {}

  Awaitable<TtrpcResult<task::StateResponse>> state(const Context& context, const task::StateRequest& request);
  Awaitable<TtrpcResult<task::CreateTaskResponse>> create(const Context& context,
                                                          const task::CreateTaskRequest& request);
  Awaitable<TtrpcResult<task::StartResponse>> start(const Context& context, const task::StartRequest& request);
  Awaitable<TtrpcResult<task::DeleteResponse>> delete_task(const Context& context, const task::DeleteRequest& request);
  Awaitable<TtrpcResult<task::PidsResponse>> pids(const Context& context, const task::PidsRequest& request);
  Awaitable<TtrpcResult<Empty>> pause(const Context& context, const task::PauseRequest& request);
  Awaitable<TtrpcResult<Empty>> resume(const Context& context, const task::ResumeRequest& request);
  Awaitable<TtrpcResult<Empty>> checkpoint(const Context& context, const task::CheckpointTaskRequest& request);
  Awaitable<TtrpcResult<Empty>> kill(const Context& context, const task::KillRequest& request);
  Awaitable<TtrpcResult<Empty>> exec(const Context& context, const task::ExecProcessRequest& request);
  Awaitable<TtrpcResult<Empty>> resize_pty(const Context& context, const task::ResizePtyRequest& request);
  Awaitable<TtrpcResult<Empty>> close_io(const Context& context, const task::CloseIORequest& request);
  Awaitable<TtrpcResult<Empty>> update(const Context& context, const task::UpdateTaskRequest& request);
  Awaitable<TtrpcResult<task::WaitResponse>> wait(const Context& context, const task::WaitRequest& request);
  Awaitable<TtrpcResult<task::StatsResponse>> stats(const Context& context, const task::StatsRequest& request);
  Awaitable<TtrpcResult<task::ConnectResponse>> connect(const Context& context, const task::ConnectRequest& request);
  Awaitable<TtrpcResult<Empty>> shutdown(const Context& context, const task::ShutdownRequest& request);
};

}  // namespace kelvo::protocol
