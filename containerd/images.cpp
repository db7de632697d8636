#include "containerd/images.hpp"

#include <optional>

#include "containerd/detail/unary.hpp"
#include "containerd/services/images/v1/images.grpc.pb.h"

namespace kelvo::containerd {

namespace images = ::containerd::services::images::v1;

platform::Awaitable<Result<images::Image>> get_image(const Connection& connection, std::string_view ns,
                                                     std::string_view name) {
  const auto stub = images::Images::NewStub(connection.channel());
  images::GetImageRequest request;
  request.set_name(std::string(name));
  auto invoke = [&stub](auto& context, const auto& request, auto& response, auto done) {
    stub->async()->Get(&context, &request, &response, std::move(done));
  };
  auto got = co_await detail::unary<images::GetImageResponse>(connection, ns, std::nullopt, request, invoke);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::move(*got->mutable_image());
}

}  // namespace kelvo::containerd
