// The image loader and token replication as this build has them: not at all.
#include "shim/service/image_loader.hpp"
#include "shim/service/pod_token.hpp"
#include "shim/service/token_replicator.hpp"

namespace kelvo::shim::service {

namespace {

class UnavailableImageLoader final : public ImageLoader {
 public:
  platform::Awaitable<std::expected<std::string, ImageLoadError>> load_image(Service&, ImageLoadRequest) override {
    co_return std::unexpected(
        ImageLoadError{ImageLoadError::Kind::Other, "image loading is not available in this build"});
  }
};

class UnavailableTokenReplicator final : public TokenReplicator {
 public:
  explicit UnavailableTokenReplicator(shared_types::HostPaths paths) : paths_(std::move(paths)) {}

  platform::Result<std::filesystem::path> pod_root(std::string_view pod_uid) override {
    return kubelet_pod_dir(paths_, pod_uid);
  }

  platform::Awaitable<platform::Result<void>> sync_pass(std::filesystem::path, std::filesystem::path) override {
    co_return std::unexpected(platform::Error("token replication is not available in this build"));
  }

 private:
  shared_types::HostPaths paths_;
};

}  // namespace

std::shared_ptr<ImageLoader> unavailable_image_loader() { return std::make_shared<UnavailableImageLoader>(); }

std::shared_ptr<TokenReplicator> unavailable_token_replicator(shared_types::HostPaths paths) {
  return std::make_shared<UnavailableTokenReplicator>(std::move(paths));
}

}  // namespace kelvo::shim::service
