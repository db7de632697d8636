#pragma once

#include <span>
#include <string>
#include <string_view>

#include "containerd/connection.hpp"
#include "containerd/error.hpp"
#include "containerd/services/images/v1/images.pb.h"
#include "platform/async/asio.hpp"

namespace kelvo::containerd {

// containerd's record of the image `name`; NOT_FOUND when it has none, a
// missing record when its answer carries none.
platform::Awaitable<Result<::containerd::services::images::v1::Image>> get_image(const Connection& connection,
                                                                                 std::string_view ns,
                                                                                 std::string_view name);

// Creates the record `image` under `lease`; ALREADY_EXISTS when a record of its name exists.
platform::Awaitable<Result<::containerd::services::images::v1::Image>> create_image(
    const Connection& connection, std::string_view ns, std::string_view lease,
    const ::containerd::services::images::v1::Image& image);

// Overwrites only the fields named by `paths` ("target", "labels.<key>") of the record named as `image`;
// the record's other fields and labels stay.
platform::Awaitable<Result<::containerd::services::images::v1::Image>> update_image(
    const Connection& connection, std::string_view ns, std::string_view lease,
    const ::containerd::services::images::v1::Image& image, std::span<const std::string> paths);

}  // namespace kelvo::containerd
