#include "containerd/content_read.hpp"

#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "containerd/detail/unary.hpp"
#include "containerd/image_digest.hpp"
#include "containerd/request_metadata.hpp"
#include "containerd/services/content/v1/content.grpc.pb.h"
#include "platform/async/timeout.hpp"
#include "platform/grpc/server_stream.hpp"

namespace kelvo::containerd {

namespace content = ::containerd::services::content::v1;

platform::Awaitable<bool> content_info(const Connection& connection, std::string_view ns, std::string_view digest) {
  const auto stub = content::Content::NewStub(connection.channel());
  content::InfoRequest request;
  request.set_digest(std::string(digest));
  auto invoke = [&stub](auto& context, const auto& request, auto& response, auto done) {
    stub->async()->Info(&context, &request, &response, std::move(done));
  };
  const auto info = co_await detail::unary<content::InfoResponse>(connection, ns, std::nullopt, request, invoke);
  co_return info.has_value();
}

platform::Awaitable<Result<std::uint64_t>> read_content_to(const Connection& connection, std::string_view ns,
                                                           std::string_view digest, ContentSink sink) {
  AwaitedContentSink awaited = [&sink](std::string_view piece) -> platform::Awaitable<platform::Result<void>> {
    co_return sink(piece);
  };
  co_return co_await read_content_to(connection, ns, digest, std::move(awaited));
}

platform::Awaitable<Result<std::uint64_t>> read_content_to(const Connection& connection, std::string_view ns,
                                                           std::string_view digest, AwaitedContentSink sink) {
  content::ReadContentRequest request;
  request.set_digest(std::string(digest));
  request.set_offset(0);
  request.set_size(0);
  platform::grpc::ServerStreamReader<content::ReadContentRequest, content::ReadContentResponse> reader(
      std::move(request));
  if (auto attached = attach_request_metadata(reader.context(), ns, std::nullopt); !attached) {
    co_return std::unexpected(std::move(attached.error()));
  }
  const auto deadline = connection.limit(reader.context(), CallKind::Content);
  const std::shared_ptr<content::Content::Stub> stub = content::Content::NewStub(connection.channel());
  const auto executor = co_await boost::asio::this_coro::executor;
  reader.start(executor, stub, [&stub](auto& context, const auto& request, auto* reactor) {
    stub->async()->Read(&context, &request, reactor);
  });
  auto read_all = [&]() -> platform::Awaitable<Result<std::uint64_t>> {
    std::uint64_t size = 0;
    for (;;) {
      auto piece = co_await reader.read();
      if (!piece) break;
      // Offsets are not looked at: the blob is the pieces in arrival order.
      if (auto taken = co_await sink(piece->data()); !taken) {
        co_return std::unexpected(Error(std::move(taken.error())));
      }
      size += piece->data().size();
    }
    const ::grpc::Status status = co_await reader.finish();
    if (!status.ok()) co_return std::unexpected(Error::from_status(status));
    co_return size;
  };
  auto read = co_await platform::async::with_deadline(connection.clock(), deadline, read_all());
  if (!read) co_return std::unexpected(Error::deadline_exceeded());
  co_return std::move(*read);
}

platform::Awaitable<Result<std::string>> read_content(const Connection& connection, std::string_view ns,
                                                      std::string_view digest) {
  co_return co_await read_capped_content(connection, ns, digest, kNoContentCap);
}

platform::Awaitable<Result<std::string>> read_capped_content(const Connection& connection, std::string_view ns,
                                                             std::string_view digest, std::uint64_t max_bytes) {
  std::string blob;
  ContentSink append = [&blob, digest, max_bytes](std::string_view piece) -> platform::Result<void> {
    if (piece.size() > max_bytes - blob.size()) {
      return std::unexpected(platform::Error(fmt::format("content {} exceeds the {}-byte cap", digest, max_bytes)));
    }
    blob.append(piece);
    return {};
  };
  auto read = co_await read_content_to(connection, ns, digest, std::move(append));
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return blob;
}

platform::Awaitable<Result<std::string>> read_verified_content(const Connection& connection, std::string_view ns,
                                                               std::string_view digest, std::uint64_t max_bytes) {
  auto blob = co_await read_capped_content(connection, ns, digest, max_bytes);
  if (!blob) co_return blob;
  if (auto verified = verify_digest(*blob, digest); !verified) co_return std::unexpected(Error(verified.error()));
  co_return blob;
}

Result<::containerd::types::Descriptor> image_target(const ::containerd::services::images::v1::Image& image) {
  if (!image.has_target()) return std::unexpected(Error(platform::Error("image has no target")));
  return image.target();
}

}  // namespace kelvo::containerd
