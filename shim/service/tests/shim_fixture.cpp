#include "shim/service/tests/shim_fixture.hpp"

namespace kelvo::shim::service::testing {

namespace {

class RefusingImageLoader final : public host_image::ImageLoader {
 public:
  platform::Awaitable<std::expected<std::string, host_image::ImageLoadError>> load_image(
      const host_image::LoadContext&, host_image::ImageLoadRequest) override {
    co_return std::unexpected(
        host_image::ImageLoadError{host_image::ImageLoadError::Kind::Other, std::string(kImageLoadRefused)});
  }
};

}  // namespace

std::shared_ptr<host_image::ImageLoader> refusing_image_loader() { return std::make_shared<RefusingImageLoader>(); }

std::string event_bytes(const nlohmann::json& record) {
  const std::string hex = record["value_hex"];
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

platform::ttrpc::RequestContext request_context(std::chrono::nanoseconds timeout) {
  platform::ttrpc::RequestContext context;
  context.timeout = timeout;
  return context;
}

}  // namespace kelvo::shim::service::testing
