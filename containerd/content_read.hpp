#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "containerd/connection.hpp"
#include "containerd/error.hpp"
#include "containerd/services/images/v1/images.pb.h"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

namespace kelvo::containerd {

// Whether containerd confirms that it holds the blob `digest`. Any failure,
// a broken connection included, reads as "not confirmed".
platform::Awaitable<bool> content_info(const Connection& connection, std::string_view ns, std::string_view digest);

// read_capped_content's limit for blobs held whole whatever their size.
inline constexpr std::uint64_t kNoContentCap = std::numeric_limits<std::uint64_t>::max();

// Receives the pieces of a blob in arrival order; an error ends the read with it.
using ContentSink = std::function<platform::Result<void>(std::string_view piece)>;

// The same for a sink that waits, such as one that writes on the blocking pool.
using AwaitedContentSink = std::function<platform::Awaitable<platform::Result<void>>(std::string_view piece)>;

// Streams the whole blob `digest` into `sink` and returns its size.
// containerd's status (refused read, error mid-stream) is the error.
platform::Awaitable<Result<std::uint64_t>> read_content_to(const Connection& connection, std::string_view ns,
                                                           std::string_view digest, ContentSink sink);
platform::Awaitable<Result<std::uint64_t>> read_content_to(const Connection& connection, std::string_view ns,
                                                           std::string_view digest, AwaitedContentSink sink);

// The whole blob in memory.
platform::Awaitable<Result<std::string>> read_content(const Connection& connection, std::string_view ns,
                                                      std::string_view digest);

// The whole blob in memory, refused once it passes `max_bytes` ("content
// <digest> exceeds the <max_bytes>-byte cap"): for blobs whose size comes from outside.
platform::Awaitable<Result<std::string>> read_capped_content(const Connection& connection, std::string_view ns,
                                                             std::string_view digest, std::uint64_t max_bytes);

// The whole blob, checked to hash to `digest` ("digest mismatch: expected ..., got ..."),
// and refused past `max_bytes` as read_capped_content refuses it.
platform::Awaitable<Result<std::string>> read_verified_content(const Connection& connection, std::string_view ns,
                                                               std::string_view digest,
                                                               std::uint64_t max_bytes = kNoContentCap);

// The target descriptor of an image record; "image has no target" without one.
Result<::containerd::types::Descriptor> image_target(const ::containerd::services::images::v1::Image& image);

}  // namespace kelvo::containerd
