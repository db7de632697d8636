#include "shim/service/stdio_pipe.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/fs/files.hpp"
#include "platform/fs/sigpipe.hpp"
#include "shim/sha256.hpp"

namespace kelvo::shim::service {

namespace {

using platform::Error;
using platform::Result;
using platform::fs::UniqueFd;

constexpr std::string_view kBinaryScheme = "binary://";

// One attempt, without waiting for a FIFO's reader: ENXIO while there is none.
Result<UniqueFd> try_open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = platform::fs::create_directories(path.parent_path(), 0777); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(Error::os(errno));
  // Writes block from here on, on the blocking pool, as they would on a FIFO opened blocking.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(Error::os(errno));
  return fd;
}

}  // namespace

platform::Awaitable<Result<void>> StdioPipe::write(platform::async::BlockingPool& pool, std::string data) const {
  auto job = [fd = fd_, data = std::move(data)] {
    const platform::fs::SigpipeHeld held;
    return platform::fs::write_all(fd->get(), data);
  };
  co_return co_await pool.run(std::move(job));
}

std::optional<std::filesystem::path> binary_pipe_file(const shared_types::HostPaths& paths, std::string_view path) {
  if (!path.starts_with(kBinaryScheme)) return std::nullopt;
  return paths(kBinaryPipeDirectory) / sha256_hex(path);
}

platform::Awaitable<Result<StdioPipe>> open_stdio_pipe(PipeOpening opening, std::string path) {
  const auto binary = binary_pipe_file(opening.paths, path);
  const std::filesystem::path target = binary ? *binary : std::filesystem::path(path);
  for (;;) {
    auto attempt = [target] { return try_open(target); };
    auto opened = co_await opening.pool->run(std::move(attempt));
    if (opened) co_return StdioPipe(std::move(*opened));
    if (opened.error().os_errno() != ENXIO) co_return std::unexpected(std::move(opened.error()));
    if (opening.clock->now() >= opening.deadline) {
      co_return std::unexpected(std::move(opened.error()).with_context("no reader for " + target.native()));
    }
    co_await opening.clock->sleep(kFifoReaderPoll);
  }
}

}  // namespace kelvo::shim::service
