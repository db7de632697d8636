#include "cri-proxy/forward/image_record.hpp"

#include <fmt/format.h>

#include "containerd/images.hpp"
#include "containerd/request_metadata.hpp"

namespace kelvo::cri_proxy::forward {

platform::Awaitable<platform::Result<::containerd::services::images::v1::Image>> get_image_record(
    const containerd::Connection& containerd, const std::string& reference, const std::string& named) {
  auto image = co_await containerd::get_image(containerd, containerd::kK8sNamespace, reference);
  if (image) co_return std::move(*image);
  if (image.error().is_missing_record()) {
    co_return std::unexpected(platform::Error(fmt::format("no image in response for {}", named)));
  }
  co_return std::unexpected(image.error().error().with_context(fmt::format("get image {}", named)));
}

}  // namespace kelvo::cri_proxy::forward
