#include "containerd/content_ingest.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "containerd/request_metadata.hpp"
#include "containerd/services/content/v1/content.grpc.pb.h"
#include "platform/async/cancellation.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timeout.hpp"
#include "platform/grpc/bidi_stream.hpp"
#include "shared-types/uuid.hpp"

namespace kelvo::containerd {

namespace {

namespace content = ::containerd::services::content::v1;
namespace async = platform::async;
using Request = content::WriteContentRequest;
using RequestQueue = async::ChannelReceiver<Request>;

platform::Result<std::string> new_ingest_ref() {
  auto uuid = shared_types::new_uuid_v4();
  if (!uuid) return uuid;
  return "ingest-" + *uuid;
}

Request stat_request(std::string ref, std::string_view expected, std::int64_t total) {
  Request request;
  request.set_action(content::STAT);
  request.set_ref(std::move(ref));
  request.set_expected(std::string(expected));
  request.set_total(total);
  return request;
}

Request write_request(std::int64_t offset, std::string data) {
  Request request;
  request.set_action(content::WRITE);
  request.set_offset(offset);
  request.set_data(std::move(data));
  return request;
}

Request commit_request(std::string_view expected, std::int64_t size) {
  Request request;
  request.set_action(content::COMMIT);
  request.set_expected(std::string(expected));
  request.set_total(size);
  request.set_offset(size);
  return request;
}

using WriteStream = platform::grpc::BidiStream<Request, content::WriteContentResponse>;

// Feeds the queued requests into the call until the queue ends (then the
// request stream is closed) or the call takes no more. The queue goes with
// this task, which refuses further requests.
async::TaskHandle spawn_feed(const async::asio::any_io_executor& executor, const async::CancellationToken& token,
                             std::shared_ptr<WriteStream> stream, RequestQueue queue) {
  auto feed = [stream = std::move(stream), queue = std::move(queue)]() mutable -> platform::Awaitable<void> {
    for (;;) {
      auto request = co_await queue.receive();
      if (!request) {
        co_await stream->writes_done();
        co_return;
      }
      const bool taken = co_await stream->write(std::move(*request));
      if (!taken) co_return;
    }
  };
  return async::spawn(executor, token, "content ingest requests", std::move(feed));
}

// One Write call with `queue` as its request stream. Responses are read and
// dropped; the call's end decides: OK or ALREADY_EXISTS is success, which
// `already_exists` tells apart by being cancelled.
platform::Awaitable<Result<void>> run_write_call(Connection connection, std::string lease, RequestQueue queue,
                                                 async::CancellationToken already_exists) {
  auto stream = std::make_shared<WriteStream>();
  if (auto attached = attach_request_metadata(stream->context(), kK8sNamespace, lease); !attached) {
    co_return std::unexpected(std::move(attached.error()));
  }
  const auto deadline = connection.limit(stream->context(), CallKind::Content);
  const auto executor = co_await async::asio::this_coro::executor;
  const std::shared_ptr<content::Content::Stub> stub = content::Content::NewStub(connection.channel());
  stream->start(executor, stub, [&stub](auto& context, auto* reactor) { stub->async()->Write(&context, reactor); });
  const async::CancellationToken feeding;
  auto feed = spawn_feed(executor, feeding, stream, std::move(queue));
  auto call_end = [&stream]() -> platform::Awaitable<::grpc::Status> {
    for (;;) {
      auto response = co_await stream->read();
      if (!response) break;
    }
    co_return co_await stream->finish();
  };
  const auto ended = co_await async::with_deadline(connection.clock(), deadline, call_end());
  // The call is over: the feed stops and the queue refuses more requests.
  feeding.cancel();
  co_await feed.join();
  if (!ended) co_return std::unexpected(Error::deadline_exceeded());
  const ::grpc::Status& status = *ended;
  if (status.error_code() == ::grpc::StatusCode::ALREADY_EXISTS) {
    already_exists.cancel();
    co_return Result<void>();
  }
  if (!status.ok()) co_return std::unexpected(Error::from_status(status));
  co_return Result<void>();
}

}  // namespace

platform::Awaitable<Result<void>> write_blob(const Connection& connection, std::string_view lease,
                                             std::string_view expected, std::string_view blob) {
  auto ref = new_ingest_ref();
  if (!ref) co_return std::unexpected(Error(std::move(ref.error())));
  const auto size = static_cast<std::int64_t>(blob.size());
  std::vector<Request> requests;
  requests.push_back(stat_request(std::move(*ref), expected, size));
  for (std::size_t offset = 0; offset < blob.size(); offset += kWritePieceSize) {
    const auto piece = blob.substr(offset, kWritePieceSize);
    requests.push_back(write_request(static_cast<std::int64_t>(offset), std::string(piece)));
  }
  requests.push_back(commit_request(expected, size));
  // The whole sequence waits in the queue; the call takes it from there.
  auto queue = async::bounded_channel<Request>(requests.size());
  for (auto& request : requests) queue.first.try_send(std::move(request));
  requests.clear();
  { auto sender = std::move(queue.first); }
  co_return co_await run_write_call(connection, std::string(lease), std::move(queue.second),
                                    async::CancellationToken());
}

platform::Awaitable<Result<void>> write_content(const Connection& connection, std::string lease, std::string expected,
                                                ChunkSource chunks) {
  auto ref = new_ingest_ref();
  if (!ref) co_return std::unexpected(Error(std::move(ref.error())));
  auto queue = async::bounded_channel<Request>(kWriteQueueCapacity);
  auto outcome = async::oneshot<Result<void>>();
  const async::CancellationToken already_exists;
  auto write_task = [connection, lease, requests = std::move(queue.second), result = std::move(outcome.first),
                     already_exists]() mutable -> platform::Awaitable<void> {
    auto written =
        co_await run_write_call(std::move(connection), std::move(lease), std::move(requests), already_exists);
    std::move(result).send(std::move(written));
  };
  // Never cancelled: the operation always waits for the call to end.
  async::spawn(co_await async::asio::this_coro::executor, async::CancellationToken(), "content ingest write",
               std::move(write_task));

  std::optional<std::string> producer_error;
  {
    auto requests = std::move(queue.first);
    auto produce = [&]() -> platform::Awaitable<std::optional<std::string>> {
      const bool stat_queued = co_await requests.send(stat_request(std::move(*ref), expected, 0));
      if (!stat_queued) co_return "send stat";
      std::int64_t offset = 0;
      for (;;) {
        // containerd answering "already exists" ends the wait for more bytes.
        auto next = co_await async::until_cancelled(already_exists, chunks.receive());
        if (!next) co_return std::nullopt;
        if (!*next) break;
        const auto length = static_cast<std::int64_t>((*next)->size());
        const bool queued = co_await requests.send(write_request(offset, std::move(**next)));
        if (!queued) co_return "send chunk";
        offset += length;
      }
      const bool commit_queued = co_await requests.send(commit_request(expected, offset));
      if (!commit_queued) co_return "send commit";
      co_return std::nullopt;
    };
    producer_error = co_await produce();
  }
  // The request stream has ended; no more buffers are taken.
  chunks.close();

  auto written = co_await outcome.second.receive();
  if (!written) {
    co_return std::unexpected(
        Error(platform::Error("the Write task ended without a result").with_context("ingest consumer task panicked")));
  }
  if (already_exists.is_cancelled()) co_return Result<void>();
  if (producer_error) {
    co_return std::unexpected(Error(platform::Error("the request queue is closed").with_context(*producer_error)));
  }
  co_return std::move(*written);
}

}  // namespace kelvo::containerd
