#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "shim/host_image/load_context.hpp"

// The image loader that LoadImage and container creation share: it builds
// or reuses the image for the guest and hands it to the guest agent.
namespace kelvo::shim::host_image {

struct ImageLoadRequest {
  ImageLoadRequest(std::vector<std::string> image_signatures, std::string reference, std::string pod_uid,
                   std::string namespace_name, std::string loader_data,
                   std::optional<platform::async::TimePoint> deadline = std::nullopt)
      : signatures(std::move(image_signatures)),
        image_ref(std::move(reference)),
        sandbox_uid(std::move(pod_uid)),
        containerd_namespace(std::move(namespace_name)),
        extra_data(std::move(loader_data)),
        caller_deadline(deadline) {}

  std::vector<std::string> signatures;  // byte strings, as the caller sent them
  std::string image_ref;
  std::string sandbox_uid;
  std::string containerd_namespace;
  std::string extra_data;  // passed through unread
  // The deadline of the call that asked for the load: containerd's calls end by then.
  std::optional<platform::async::TimePoint> caller_deadline;
};

struct ImageLoadError {
  // A resolve failure is the caller's reference at fault; anything else is ours.
  enum class Kind { Resolve, Other };

  Kind kind;
  std::string text;  // "resolve image: ..." for a resolve failure
};

class ImageLoader {
 public:
  virtual ~ImageLoader() = default;

  // What the loader made of the image, recorded under its reference.
  virtual platform::Awaitable<std::expected<std::string, ImageLoadError>> load_image(const LoadContext& load,
                                                                                     ImageLoadRequest request) = 0;
};

}  // namespace kelvo::shim::host_image
