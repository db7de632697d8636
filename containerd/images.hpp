#pragma once

#include <string_view>

#include "containerd/connection.hpp"
#include "containerd/error.hpp"
#include "containerd/services/images/v1/images.pb.h"
#include "platform/async/asio.hpp"

namespace kelvo::containerd {

// containerd's record of the image `name`; NOT_FOUND when it has none.
platform::Awaitable<Result<::containerd::services::images::v1::Image>> get_image(const Connection& connection,
                                                                                 std::string_view ns,
                                                                                 std::string_view name);

}  // namespace kelvo::containerd
