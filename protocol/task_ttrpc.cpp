/*
 * Connects the typed task calls to ttrpc in both directions. A client method does no work of its
 * own beyond choosing the wire name and the reply type; the inherited unary call does the rest.
 * The factory at the end builds the reverse mapping, from wire name to member function of a
 * TaskService. A new operation therefore needs an entry in both places, with the same string.
 */
#include "protocol/task_ttrpc.hpp"

namespace kelvo::protocol {

// The template argument fixes the type the reply bytes are decoded into. A wrong type here would
// still compile if the declared return type were changed with it, so it has to follow the service
// definition.
Awaitable<TtrpcResult<task::StateResponse>> TaskClient::state(const Context& context,
                                                              const task::StateRequest& request) {
  return unary<task::StateResponse>("State", context, request);
}

Awaitable<TtrpcResult<task::CreateTaskResponse>> TaskClient::create(const Context& context,
                                                                    const task::CreateTaskRequest& request) {
  return unary<task::CreateTaskResponse>("Create", context, request);
}

Awaitable<TtrpcResult<task::StartResponse>> TaskClient::start(const Context& context,
                                                              const task::StartRequest& request) {
  return unary<task::StartResponse>("Start", context, request);
}

// The C++ name differs from the wire name because delete is a keyword; the string must stay
// "Delete".
Awaitable<TtrpcResult<task::DeleteResponse>> TaskClient::delete_task(const Context& context,
                                                                     const task::DeleteRequest& request) {
  return unary<task::DeleteResponse>("Delete", context, request);
}

Awaitable<TtrpcResult<task::PidsResponse>> TaskClient::pids(const Context& context, const task::PidsRequest& request) {
  return unary<task::PidsResponse>("Pids", context, request);
}

// The reply has no fields, so success or failure is the whole answer. The return type needs the
// TaskClient:: prefix because it stands before the method's name, where the class scope is not yet
// open; inside the body plain Empty is enough.
Awaitable<TtrpcResult<TaskClient::Empty>> TaskClient::pause(const Context& context, const task::PauseRequest& request) {
  return unary<Empty>("Pause", context, request);
}

Awaitable<TtrpcResult<TaskClient::Empty>> TaskClient::resume(const Context& context,
                                                             const task::ResumeRequest& request) {
  return unary<Empty>("Resume", context, request);
}

Awaitable<TtrpcResult<TaskClient::Empty>> TaskClient::checkpoint(const Context& context,
                                                                 const task::CheckpointTaskRequest& request) {
  return unary<Empty>("Checkpoint", context, request);
}

Awaitable<TtrpcResult<TaskClient::Empty>> TaskClient::kill(const Context& context, const task::KillRequest& request) {
  return unary<Empty>("Kill", context, request);
}

Awaitable<TtrpcResult<TaskClient::Empty>> TaskClient::exec(const Context& context,
                                                           const task::ExecProcessRequest& request) {
  return unary<Empty>("Exec", context, request);
}

Awaitable<TtrpcResult<TaskClient::Empty>> TaskClient::resize_pty(const Context& context,
                                                                 const task::ResizePtyRequest& request) {
  return unary<Empty>("ResizePty", context, request);
}

// The wire name keeps both capitals of IO; method names are compared as text, so "CloseIo" would
// be a different method.
Awaitable<TtrpcResult<TaskClient::Empty>> TaskClient::close_io(const Context& context,
                                                               const task::CloseIORequest& request) {
  return unary<Empty>("CloseIO", context, request);
}

Awaitable<TtrpcResult<TaskClient::Empty>> TaskClient::update(const Context& context,
                                                             const task::UpdateTaskRequest& request) {
  return unary<Empty>("Update", context, request);
}

// The call's time-out comes from the context like that of the others. A default Context sets none,
// which suits a wait whose length the caller cannot foresee.
Awaitable<TtrpcResult<task::WaitResponse>> TaskClient::wait(const Context& context, const task::WaitRequest& request) {
  return unary<task::WaitResponse>("Wait", context, request);
}

Awaitable<TtrpcResult<task::StatsResponse>> TaskClient::stats(const Context& context,
                                                              const task::StatsRequest& request) {
  return unary<task::StatsResponse>("Stats", context, request);
}

Awaitable<TtrpcResult<task::ConnectResponse>> TaskClient::connect(const Context& context,
                                                                  const task::ConnectRequest& request) {
  return unary<task::ConnectResponse>("Connect", context, request);
}

Awaitable<TtrpcResult<TaskClient::Empty>> TaskClient::shutdown(const Context& context,
                                                               const task::ShutdownRequest& request) {
  return unary<Empty>("Shutdown", context, request);
}

// Each handler needs the implementation, so the pointer is handed over seventeen times and never
// moved from.
platform::ttrpc::Service create_task_service(std::shared_ptr<TaskService> implementation) {
  // The conversion is written out because a string_view does not turn into a std::string
  // implicitly.
  platform::ttrpc::Service service{std::string(TaskClient::kService)};
  // Eight of the entries answer with a message of their own and nine with Empty. The handler is
  // typed by the member function it is given, so pairing a name with the wrong function compiles
  // and goes wrong only at run time.
  service.unary("State", unary_handler(implementation, &TaskService::state))
      .unary("Create", unary_handler(implementation, &TaskService::create))
      .unary("Start", unary_handler(implementation, &TaskService::start))
      .unary("Delete", unary_handler(implementation, &TaskService::delete_task))
      .unary("Pids", unary_handler(implementation, &TaskService::pids))
      .unary("Pause", unary_handler(implementation, &TaskService::pause))
      .unary("Resume", unary_handler(implementation, &TaskService::resume))
      .unary("Checkpoint", unary_handler(implementation, &TaskService::checkpoint))
      .unary("Kill", unary_handler(implementation, &TaskService::kill))
      .unary("Exec", unary_handler(implementation, &TaskService::exec))
      .unary("ResizePty", unary_handler(implementation, &TaskService::resize_pty))
      .unary("CloseIO", unary_handler(implementation, &TaskService::close_io))
      .unary("Update", unary_handler(implementation, &TaskService::update))
      .unary("Wait", unary_handler(implementation, &TaskService::wait))
      .unary("Stats", unary_handler(implementation, &TaskService::stats))
      .unary("Connect", unary_handler(implementation, &TaskService::connect))
      .unary("Shutdown", unary_handler(implementation, &TaskService::shutdown));
  return service;
}

}  // namespace kelvo::protocol
