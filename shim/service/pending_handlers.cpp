// The method whose handler arrives with a later module: container creation.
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

}  // namespace kelvo::shim::service
