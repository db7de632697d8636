#include "registry/ingest.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "containerd/content_ingest.hpp"
#include "crypto/bindings/digest.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/spawn.hpp"
#include "platform/log/logger.hpp"
#include "registry/client_settings.hpp"
#include "registry/digest.hpp"
#include "registry/registry_client.hpp"
#include "registry/token_fetch.hpp"
#include "shared-types/hex.hpp"

namespace kelvo::registry {

namespace {

namespace async = platform::async;
namespace digests = crypto::bindings::digest;

using ChunkSink = async::ChannelSender<std::string>;

// How the download ended on the ingest's side.
struct Streamed {
  std::optional<RegistryError> error;
  // The writer closed the queue while frames were still coming.
  bool queue_closed = false;
};

Streamed writer_gone() { return {RegistryError::Ingest{"send chunk: channel closed"}, true}; }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads the body frame by frame into the digest, gathers the frames into
// pieces of up to one write request's size and queues each piece, then
// closes the queue and checks the count and the digest. The queue is closed
// on every path, so the writer always gets to its commit.
platform::Awaitable<Streamed> stream_body(platform::http::Response& response, std::uint64_t size,
                                          const std::string& digest, std::string_view algorithm, ChunkSink chunks) {
  crypto::bindings::DigestContext context(algorithm == "sha512" ? digests::kSha512 : digests::kSha256);
  std::uint64_t received = 0;
  std::string piece;
  for (;;) {
    auto frame = co_await response.next_frame();
    if (!frame) co_return Streamed{RegistryError::Http{std::move(frame.error())}};
    if (!*frame) break;
    const std::string& data = **frame;
    received += data.size();
    // Neither hashed nor queued: the blob is already wrong.
    if (received > size) co_return Streamed{RegistryError::SizeMismatch{size, received}};
    context.update(bytes_of(data));
    if (!piece.empty() && piece.size() + data.size() > containerd::kWritePieceSize) {
      auto full = std::exchange(piece, std::string());
      const bool queued = co_await chunks.send(std::move(full));
      if (!queued) co_return writer_gone();
    }
    if (piece.empty()) piece.reserve(std::max(containerd::kWritePieceSize, data.size()));
    piece.append(data);
  }
  if (!piece.empty()) {
    const bool queued = co_await chunks.send(std::move(piece));
    if (!queued) co_return writer_gone();
  }
  { auto end_of_data = std::move(chunks); }
  if (received != size) co_return Streamed{RegistryError::SizeMismatch{size, received}};
  auto actual = fmt::format("{}:{}", algorithm, shared_types::encode_hex(std::move(context).finish().bytes()));
  if (actual != digest) co_return Streamed{RegistryError::DigestMismatch{digest, std::move(actual)}};
  co_return Streamed{};
}

// The ingest's result from the download's end and the writer's.
std::expected<void, RegistryError> settle(Streamed streamed, std::optional<containerd::Result<void>> written) {
  if (!written) return std::unexpected(RegistryError::Ingest{"ingest task: the content writer ended without a result"});
  // containerd already held the blob: it checked that digest when it committed it.
  if (streamed.queue_closed && *written) return {};
  if (streamed.error) return std::unexpected(std::move(*streamed.error));
  if (!*written) return std::unexpected(RegistryError::Ingest{written->error().to_string()});
  return {};
}

}  // namespace

platform::Awaitable<std::expected<void, RegistryError>> RegistryClient::ingest_blob(
    std::string reference, std::string digest, std::string lease, std::uint64_t size,
    const runtime::v1::AuthConfig* credentials, containerd::Connection containerd, platform::async::Clock& clock,
    platform::http::Connectors connectors) {
  auto client = create(reference, credentials, clock, std::move(connectors));
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The digest comes from a manifest the registry wrote: checked before it goes into a URL.
  const auto algorithm = parse_digest(digest);
  if (!algorithm) co_return std::unexpected(std::move(algorithm.error()));

  const auto& held = client->authorization();
  auto sent = co_await client->send_authorized(client->blob_url(digest), kDefaultAccept, held ? &*held : nullptr);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (const auto announced = sent->response.exact_length(); announced && *announced != size) {
    co_return std::unexpected(RegistryError::SizeMismatch{size, *announced});
  }
  platform::log::debug(kClientLogTarget, "registry: ingesting {} ({} bytes) from {}", digest, size, client->host());

  auto queue = async::bounded_channel<std::string>(kIngestQueueCapacity);
  auto outcome = async::oneshot<containerd::Result<void>>();
  auto writer = [containerd = std::move(containerd), lease = std::move(lease), expected = digest,
                 source = std::move(queue.second), result = std::move(outcome.first)]() mutable
      -> platform::Awaitable<void> {
    auto written = co_await containerd::write_content(containerd, std::move(lease), std::move(expected),
                                                      std::move(source));
    std::move(result).send(std::move(written));
  };
  // Never cancelled: an abandoned ingest leaves the writer to commit what it got, which containerd refuses.
  async::spawn(co_await boost::asio::this_coro::executor, async::CancellationToken(), "blob ingest writer",
               std::move(writer));

  auto streamed = co_await stream_body(sent->response, size, digest, *algorithm, std::move(queue.first));
  // The connection goes before the wait for the writer.
  { auto done = std::move(sent->response); }
  co_return settle(std::move(streamed), co_await outcome.second.receive());
}

}  // namespace kelvo::registry
