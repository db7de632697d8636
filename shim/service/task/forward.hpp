#pragma once

#include "shim/service/log_target.hpp"
#include "shim/service/running_sandbox.hpp"
#include "shim/service/task/service.hpp"

// The forwarding path that Stats, ResizePty and CloseIO share.
namespace kelvo::shim::service::task {

template <class Request, class Response>
using TaskCall = Awaitable<protocol::TtrpcResult<Response>> (protocol::TaskClient::*)(const protocol::Context&,
                                                                                      const Request&);

// Sends `request` to the guest's task service with a deadline capped at 5 s,
// unless the guest is gone or the sandbox is not running.
template <class Request, class Response>
Awaitable<TtrpcResult<Response>> forward(Service& service, const Service::RequestContext& context,
                                         const Request& request, TaskCall<Request, Response> call) {
  if (service.agent_dead()) co_return std::unexpected(agent_unreachable().to_ttrpc());
  auto client = co_await running_task_client(service.shim->state);
  if (!client) co_return std::unexpected(client.error().to_ttrpc());
  auto reply = co_await ((*client).*call)(agent_call_timeout(context, kQueryCallCap), request);
  if (!reply) co_return std::unexpected(agent_error_status(reply.error()).to_ttrpc());
  co_return std::move(*reply);
}

}  // namespace kelvo::shim::service::task
