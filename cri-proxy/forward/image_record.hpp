#pragma once

#include <string>

#include "containerd/connection.hpp"
#include "containerd/services/images/v1/images.pb.h"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

namespace kelvo::cri_proxy::forward {

// containerd's record of the image `reference` in "k8s.io", for a container
// start's image work that names the image `named` in its failures:
// "get image <named>: <status>", or "no image in response for <named>".
platform::Awaitable<platform::Result<::containerd::services::images::v1::Image>> get_image_record(
    const containerd::Connection& containerd, const std::string& reference, const std::string& named);

}  // namespace kelvo::cri_proxy::forward
