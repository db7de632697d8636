/*
 * Supplies a loader that refuses each request with a fixed error, so that callers can hold an
 * ImageLoader even where loading is not available.
 */
#include "shim/host_image/image_loader.hpp"

namespace kelvo::shim::host_image {

namespace {

class UnavailableImageLoader final : public ImageLoader {
 public:
  platform::Awaitable<std::expected<std::string, ImageLoadError>> load_image(const LoadContext&,
                                                                             ImageLoadRequest) override {
    // Kind::Other, because the reference is not at fault; neither argument is looked at.
    co_return std::unexpected(
        ImageLoadError{ImageLoadError::Kind::Other, "image loading is not available in this build"});
  }
};

}  // namespace

std::shared_ptr<ImageLoader> unavailable_image_loader() { return std::make_shared<UnavailableImageLoader>(); }

}  // namespace kelvo::shim::host_image
