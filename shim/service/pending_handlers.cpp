// The methods whose handlers arrive with later modules: container creation,
// start and exec.
#include "shim/service/service.hpp"

namespace kelvo::shim::service {

namespace {

using platform::ttrpc::Code;

protocol::TtrpcError not_implemented(std::string_view method) {
  return ttrpc_status_new(Code::Unimplemented, std::string(method) + " is not implemented").to_ttrpc();
}

}  // namespace

Awaitable<TtrpcResult<task::CreateTaskResponse>> Service::create(const RequestContext&, task::CreateTaskRequest) {
  co_return std::unexpected(not_implemented("Create"));
}

Awaitable<TtrpcResult<task::StartResponse>> Service::start(const RequestContext&, task::StartRequest) {
  co_return std::unexpected(not_implemented("Start"));
}

Awaitable<TtrpcResult<Service::Empty>> Service::exec(const RequestContext&, task::ExecProcessRequest) {
  co_return std::unexpected(not_implemented("Exec"));
}

}  // namespace kelvo::shim::service
