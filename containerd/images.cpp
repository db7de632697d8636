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
  if (!got->has_image()) co_return std::unexpected(Error::missing_record("image"));
  co_return std::move(*got->mutable_image());
}

platform::Awaitable<Result<images::Image>> create_image(const Connection& connection, std::string_view ns,
                                                        std::string_view lease, const images::Image& image) {
  const auto stub = images::Images::NewStub(connection.channel());
  images::CreateImageRequest request;
  *request.mutable_image() = image;
  auto invoke = [&stub](auto& context, const auto& request, auto& response, auto done) {
    stub->async()->Create(&context, &request, &response, std::move(done));
  };
  auto created = co_await detail::unary<images::CreateImageResponse>(connection, ns, lease, request, invoke);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return std::move(*created->mutable_image());
}

platform::Awaitable<Result<images::Image>> update_image(const Connection& connection, std::string_view ns,
                                                        std::string_view lease, const images::Image& image,
                                                        std::span<const std::string> paths) {
  const auto stub = images::Images::NewStub(connection.channel());
  images::UpdateImageRequest request;
  *request.mutable_image() = image;
  for (const auto& path : paths) request.mutable_update_mask()->add_paths(path);
  auto invoke = [&stub](auto& context, const auto& request, auto& response, auto done) {
    stub->async()->Update(&context, &request, &response, std::move(done));
  };
  auto updated = co_await detail::unary<images::UpdateImageResponse>(connection, ns, lease, request, invoke);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::move(*updated->mutable_image());
}

}  // namespace kelvo::containerd
