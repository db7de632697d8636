#include "shim/service/stdio_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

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
  // Left non-blocking: a write the pipe cannot take at once goes on to wait on the blocking pool.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(Error::os(errno));
  return fd;
}

// Writes from `written` on until all of `data` is in or the pipe would make
// the caller wait (false); with `wait`, waits for room instead.
Result<bool> write_from(int fd, std::string_view data, std::size_t& written, bool wait) {
  const platform::fs::SigpipeHeld held;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected(Error("failed to write whole buffer"));
    } else if (errno == EAGAIN) {
      if (!wait) return false;
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) return std::unexpected(Error::os(errno));
    } else if (errno != EINTR) {
      return std::unexpected(Error::os(errno));
    }
  }
  return true;
}

}  // namespace

platform::Awaitable<Result<void>> StdioPipe::write(platform::async::BlockingPool& pool, std::string data) const {
  const std::size_t size = data.size();
  return write(pool, std::move(data), 0, size);
}

platform::Awaitable<Result<void>> StdioPipe::write(platform::async::BlockingPool& pool, std::string buffer,
                                                   std::size_t offset, std::size_t size) const {
  // What the pipe takes at once is written here; only a write that has to
  // wait for the reader goes to the pool.
  std::size_t written = 0;
  if (fifo_) {
    auto at_once = write_from(fd_->get(), std::string_view(buffer).substr(offset, size), written, false);
    if (!at_once) co_return std::unexpected(std::move(at_once.error()));
    if (*at_once) co_return Result<void>();
  }
  auto job = [fd = fd_, buffer = std::move(buffer), offset, size, written]() mutable -> Result<void> {
    auto rest = write_from(fd->get(), std::string_view(buffer).substr(offset, size), written, true);
    if (!rest) return std::unexpected(std::move(rest.error()));
    return {};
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
    if (opened) {
      struct stat status {};
      const bool fifo = ::fstat(opened->get(), &status) == 0 && S_ISFIFO(status.st_mode);
      co_return StdioPipe(std::move(*opened), fifo);
    }
    if (opened.error().os_errno() != ENXIO) co_return std::unexpected(std::move(opened.error()));
    if (opening.clock->now() >= opening.deadline) {
      co_return std::unexpected(std::move(opened.error()).with_context("no reader for " + target.native()));
    }
    co_await opening.clock->sleep(kFifoReaderPoll);
  }
}

}  // namespace kelvo::shim::service
