#pragma once

#include <string_view>

#include "containerd/connection.hpp"
#include "containerd/error.hpp"
#include "containerd/services/containers/v1/containers.pb.h"
#include "platform/async/asio.hpp"

namespace kelvo::containerd {

// containerd's record of the container `id`; NOT_FOUND when it has none, a
// missing record when its answer carries none.
platform::Awaitable<Result<::containerd::services::containers::v1::Container>> get_container(
    const Connection& connection, std::string_view ns, std::string_view id);

}  // namespace kelvo::containerd
