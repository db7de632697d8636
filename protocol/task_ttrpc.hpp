/*
 * Declares the typed forms of containerd's task service, one for calling it and one for
 * implementing it. The client wraps a ttrpc connection and turns each operation into an awaitable
 * that yields a reply message or an error. The abstract service is the mirror image: a ttrpc
 * server reaches its overrides through the table built by the factory at the end. The operations
 * and message types match on the two sides, but the client takes requests by reference with a
 * Context, while the service takes them by value with the transport's RequestContext.
 */
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "containerd/runtime/task/v2/shim.pb.h"
#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/service.hpp"
#include "protocol/context.hpp"
#include "protocol/typed_ttrpc.hpp"

namespace kelvo::protocol {

namespace task = ::containerd::task::v2;

// containerd's task service as the guest agent serves it, on the same
// connection as the agent's own service.
class TaskClient : private ServiceClient {
 public:
  // Part of the protocol: a server finds the service by this name, so it has to match the peer's
  // registration exactly. The service table uses it too.
  static constexpr std::string_view kService = "containerd.task.v2.Task";
  using Empty = google::protobuf::Empty;

  // Several typed clients can be built from copies of one ttrpc client and then share its
  // connection; the service name given to the base keeps their calls apart.
  explicit TaskClient(platform::ttrpc::Client client) : ServiceClient(std::move(client), kService) {}

  // The result is either the decoded reply or a TtrpcError. A status from the peer and a reply
  // that cannot be decoded both arrive as the error, with different kinds.
  Awaitable<TtrpcResult<task::StateResponse>> state(const Context& context, const task::StateRequest& request);
  Awaitable<TtrpcResult<task::CreateTaskResponse>> create(const Context& context,
                                                          const task::CreateTaskRequest& request);
  Awaitable<TtrpcResult<task::StartResponse>> start(const Context& context, const task::StartRequest& request);
  // Sent as "Delete"; the longer name avoids the C++ keyword.
  Awaitable<TtrpcResult<task::DeleteResponse>> delete_task(const Context& context, const task::DeleteRequest& request);
  Awaitable<TtrpcResult<task::PidsResponse>> pids(const Context& context, const task::PidsRequest& request);
  // Empty replies are still wrapped in a result, since a refused operation is reported only there.
  Awaitable<TtrpcResult<Empty>> pause(const Context& context, const task::PauseRequest& request);
  Awaitable<TtrpcResult<Empty>> resume(const Context& context, const task::ResumeRequest& request);
  Awaitable<TtrpcResult<Empty>> checkpoint(const Context& context, const task::CheckpointTaskRequest& request);
  Awaitable<TtrpcResult<Empty>> kill(const Context& context, const task::KillRequest& request);
  Awaitable<TtrpcResult<Empty>> exec(const Context& context, const task::ExecProcessRequest& request);
  Awaitable<TtrpcResult<Empty>> resize_pty(const Context& context, const task::ResizePtyRequest& request);
  Awaitable<TtrpcResult<Empty>> close_io(const Context& context, const task::CloseIORequest& request);
  Awaitable<TtrpcResult<Empty>> update(const Context& context, const task::UpdateTaskRequest& request);
  // The time-out in the context bounds this call as well, so a caller that means to wait without
  // limit leaves it at 0.
  Awaitable<TtrpcResult<task::WaitResponse>> wait(const Context& context, const task::WaitRequest& request);
  Awaitable<TtrpcResult<task::StatsResponse>> stats(const Context& context, const task::StatsRequest& request);
  Awaitable<TtrpcResult<task::ConnectResponse>> connect(const Context& context, const task::ConnectRequest& request);
  Awaitable<TtrpcResult<Empty>> shutdown(const Context& context, const task::ShutdownRequest& request);
};

// containerd's task service as the shim implements it.
class TaskService {
 public:
  using RequestContext = platform::ttrpc::RequestContext;
  using Empty = google::protobuf::Empty;

  // A shared_ptr to this base owns the implementation, and handlers may hold it for as long as the
  // service table lives.
  virtual ~TaskService() = default;

  // An override can be a coroutine: the request is a value and lives in the coroutine's frame,
  // whereas the context is only referred to. Work that is detached from the call must therefore
  // copy what it needs from the context.
  virtual Awaitable<TtrpcResult<task::StateResponse>> state(const RequestContext& context,
                                                            task::StateRequest request) = 0;
  virtual Awaitable<TtrpcResult<task::CreateTaskResponse>> create(const RequestContext& context,
                                                                  task::CreateTaskRequest request) = 0;
  virtual Awaitable<TtrpcResult<task::StartResponse>> start(const RequestContext& context,
                                                            task::StartRequest request) = 0;
  // An override has to use this name, but it answers the wire method "Delete".
  virtual Awaitable<TtrpcResult<task::DeleteResponse>> delete_task(const RequestContext& context,
                                                                   task::DeleteRequest request) = 0;
  virtual Awaitable<TtrpcResult<task::PidsResponse>> pids(const RequestContext& context,
                                                          task::PidsRequest request) = 0;
  // An override returns a default Empty for success and an unexpected TtrpcError for failure;
  // there is no field in which to report a partial result.
  virtual Awaitable<TtrpcResult<Empty>> pause(const RequestContext& context, task::PauseRequest request) = 0;
  virtual Awaitable<TtrpcResult<Empty>> resume(const RequestContext& context, task::ResumeRequest request) = 0;
  virtual Awaitable<TtrpcResult<Empty>> checkpoint(const RequestContext& context,
                                                   task::CheckpointTaskRequest request) = 0;
  virtual Awaitable<TtrpcResult<Empty>> kill(const RequestContext& context, task::KillRequest request) = 0;
  virtual Awaitable<TtrpcResult<Empty>> exec(const RequestContext& context, task::ExecProcessRequest request) = 0;
  virtual Awaitable<TtrpcResult<Empty>> resize_pty(const RequestContext& context, task::ResizePtyRequest request) = 0;
  virtual Awaitable<TtrpcResult<Empty>> close_io(const RequestContext& context, task::CloseIORequest request) = 0;
  virtual Awaitable<TtrpcResult<Empty>> update(const RequestContext& context, task::UpdateTaskRequest request) = 0;
  virtual Awaitable<TtrpcResult<task::WaitResponse>> wait(const RequestContext& context,
                                                          task::WaitRequest request) = 0;
  virtual Awaitable<TtrpcResult<task::StatsResponse>> stats(const RequestContext& context,
                                                            task::StatsRequest request) = 0;
  virtual Awaitable<TtrpcResult<task::ConnectResponse>> connect(const RequestContext& context,
                                                                task::ConnectRequest request) = 0;
  // Being pure virtual like the rest, it forces an implementation to decide on each operation,
  // even if the answer is just an error status.
  virtual Awaitable<TtrpcResult<Empty>> shutdown(const RequestContext& context, task::ShutdownRequest request) = 0;
};

// The service table a ttrpc server registers for `implementation`: 17 unary
// methods under "containerd.task.v2.Task". A status error of the
// implementation reaches the caller unchanged; any other error becomes
// UNKNOWN with the error's text.
platform::ttrpc::Service create_task_service(std::shared_ptr<TaskService> implementation);

}  // namespace kelvo::protocol
