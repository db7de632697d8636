#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "containerd/connection.hpp"
#include "containerd/error.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/channel.hpp"

namespace kelvo::containerd {

// Bytes of a blob per write request: write_blob cuts a blob into pieces of
// at most this long, and a source for write_content gathers what it
// receives into such pieces, as each message costs containerd a round trip.
inline constexpr std::size_t kWritePieceSize = 1024 * 1024;
// Write requests that write_content queues ahead of the call.
inline constexpr std::size_t kWriteQueueCapacity = 4;

// The bytes of a blob as they arrive; the blob is complete once every sender is gone.
using ChunkSource = platform::async::ChannelReceiver<std::string>;

// Writes `blob` into containerd's content store in the "k8s.io" namespace
// under `lease`, to be committed as `expected`. containerd already holding
// the blob counts as success. A lease id that gRPC cannot send fails with
// "bad lease header" before any call.
platform::Awaitable<Result<void>> write_blob(const Connection& connection, std::string_view lease,
                                             std::string_view expected, std::string_view blob);

// The same for a blob whose bytes arrive from `chunks` while it is being
// downloaded: each buffer is forwarded as one write request, and the commit
// follows once the source is closed and empty. At most kWriteQueueCapacity
// requests wait beyond what the source holds. When containerd reports that
// it already holds the blob, the ingest succeeds at once and `chunks` is
// released, so that whatever feeds it can stop.
platform::Awaitable<Result<void>> write_content(const Connection& connection, std::string lease, std::string expected,
                                                ChunkSource chunks);

}  // namespace kelvo::containerd
