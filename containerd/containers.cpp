#include "containerd/containers.hpp"

#include <optional>

#include "containerd/detail/unary.hpp"
#include "containerd/services/containers/v1/containers.grpc.pb.h"

namespace kelvo::containerd {

namespace containers = ::containerd::services::containers::v1;

platform::Awaitable<Result<containers::Container>> get_container(const Connection& connection, std::string_view ns,
                                                                 std::string_view id) {
  const auto stub = containers::Containers::NewStub(connection.channel());
  containers::GetContainerRequest request;
  request.set_id(std::string(id));
  auto invoke = [&stub](auto& context, const auto& request, auto& response, auto done) {
    stub->async()->Get(&context, &request, &response, std::move(done));
  };
  auto got = co_await detail::unary<containers::GetContainerResponse>(connection, ns, std::nullopt, request, invoke);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (!got->has_container()) co_return std::unexpected(Error::missing_record("container"));
  co_return std::move(*got->mutable_container());
}

}  // namespace kelvo::containerd
