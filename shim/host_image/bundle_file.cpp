#include "shim/host_image/bundle_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "containerd/content_read.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::shim::host_image {

namespace {

constexpr std::uint64_t kBundleAlignment = 512;

// The bundle file, kept open by every job that uses it: a job goes on after
// its caller is cancelled, and must not write to a descriptor number that
// has since been closed and given to another file.
using SharedFd = std::shared_ptr<const platform::fs::UniqueFd>;

// Writes `bytes` to the end of `file` on the blocking pool: a slow disk must
// not hold up the io thread, which serves every other request of the shim.
platform::Awaitable<platform::Result<void>> append_bytes(platform::async::BlockingPool& blocking, SharedFd file,
                                                         std::string_view bytes) {
  auto write = [file = std::move(file), bytes = std::string(bytes)] {
    return platform::fs::write_all(file->get(), bytes);
  };
  co_return co_await blocking.run(std::move(write));
}

// Streams the blob `digest` to the end of `file`, refusing more than `limit` bytes.
platform::Awaitable<platform::Result<std::uint64_t>> append_blob(const containerd::Connection& connection,
                                                                 const std::string& ns, const SharedFd& file,
                                                                 const std::string& digest,
                                                                 std::optional<std::uint64_t> limit,
                                                                 platform::async::BlockingPool& blocking) {
  std::uint64_t written = 0;
  containerd::AwaitedContentSink sink = [&file, &written, &digest, limit, &blocking](
                                            std::string_view piece) -> platform::Awaitable<platform::Result<void>> {
    if (limit && written + piece.size() > *limit) {
      co_return std::unexpected(platform::Error(fmt::format(
          "blob size mismatch for {}: descriptor says {} bytes, content store has more than that", digest, *limit)));
    }
    written += piece.size();
    co_return co_await append_bytes(blocking, file, piece);
  };
  auto read = co_await containerd::read_content_to(connection, ns, digest, std::move(sink));
  if (!read) co_return std::unexpected(read.error().error());
  co_return *read;
}

}  // namespace

platform::Awaitable<platform::Result<std::vector<std::uint64_t>>> write_image_bundle(
    const containerd::Connection& connection, std::string ns, std::filesystem::path path, std::string config_digest,
    std::vector<BundleLayer> layers, platform::async::BlockingPool& blocking) {
  // The pool directory is the VM monitor's jail root: a planted link or file must not redirect the write.
  // errno is read on the worker that opened the file.
  auto create = [path]() -> platform::Result<platform::fs::UniqueFd> {
    platform::fs::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!created) return std::unexpected(platform::Error::os(errno));
    return created;
  };
  auto opened = co_await blocking.run(std::move(create));
  if (!opened)
    co_return std::unexpected(std::move(opened.error()).with_context(fmt::format("create {}", path.string())));
  const SharedFd file = std::make_shared<const platform::fs::UniqueFd>(std::move(*opened));

  auto config = co_await append_blob(connection, ns, file, config_digest, std::nullopt, blocking);
  if (!config) co_return std::unexpected(std::move(config.error()));
  std::uint64_t length = *config;
  std::vector<std::uint64_t> offsets;
  for (const auto& layer : layers) {
    auto written = co_await append_blob(connection, ns, file, layer.digest, layer.size, blocking);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (*written != layer.size) {
      co_return std::unexpected(platform::Error(fmt::format(
          "blob size mismatch for {}: descriptor says {} bytes, content store has {} bytes", layer.digest, layer.size,
          *written)));
    }
    offsets.push_back(length);
    length += *written;
  }
  if (const auto tail = length % kBundleAlignment; tail != 0) {
    const std::string padding(kBundleAlignment - tail, '\0');
    if (auto padded = co_await append_bytes(blocking, file, padding); !padded) {
      co_return std::unexpected(std::move(padded.error()));
    }
  }
  auto sync = [file] { return ::fdatasync(file->get()) == 0 ? 0 : errno; };
  const auto synced = co_await blocking.run(std::move(sync));
  if (!synced) co_return std::unexpected(synced.error().with_context(fmt::format("sync {}", path.string())));
  if (*synced != 0)
    co_return std::unexpected(platform::Error::from_errno(fmt::format("sync {}", path.string()), *synced));
  co_return offsets;
}

}  // namespace kelvo::shim::host_image
