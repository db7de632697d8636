#include "shim/service/task/stdio_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "crypto/bindings/digest.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/gathered_write.hpp"
#include "platform/fs/sigpipe.hpp"

namespace kelvo::shim::service::task {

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
  // Left non-blocking: a write the pipe cannot take at once waits for room without holding a thread.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(Error::os(errno));
  return fd;
}

// Each piece's bytes, pointing into `pieces`.
std::vector<std::string_view> bytes_of(const std::vector<PipeBytes>& pieces) {
  std::vector<std::string_view> bytes;
  bytes.reserve(pieces.size());
  for (const PipeBytes& piece : pieces) bytes.emplace_back(piece.buffer.data() + piece.offset, piece.size);
  return bytes;
}

// Writes all of `pieces` to the non-blocking `fd`, blocking this thread in
// poll while the pipe is full.
Result<void> gather_waiting(int fd, const std::vector<PipeBytes>& pieces) {
  const auto bytes = bytes_of(pieces);
  std::size_t written = 0;
  for (;;) {
    auto done = platform::fs::write_gathered_available(fd, bytes, written);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, -1) < 0 && errno != EINTR) return std::unexpected(Error::os(errno));
  }
}

}  // namespace

// Exactly one of the two is set. A FIFO's descriptor stays registered with
// the reactor, so waiting for room costs no registration each time.
struct StdioPipe::Open {
  std::optional<boost::asio::posix::stream_descriptor> fifo;
  UniqueFd file;
};

StdioPipe::StdioPipe(UniqueFd fd, bool fifo, const boost::asio::any_io_executor& executor)
    : open_(std::make_shared<Open>()) {
  if (fifo) {
    // One the reactor refuses is written like a file, on the pool.
    boost::system::error_code refused;
    open_->fifo.emplace(executor).assign(fd.get(), refused);
    if (!refused) {
      (void)fd.release();
      return;
    }
    open_->fifo.reset();
  }
  open_->file = std::move(fd);
}

platform::Awaitable<Result<void>> StdioPipe::write(platform::async::BlockingPool& pool, std::string data) const {
  std::vector<PipeBytes> pieces;
  pieces.emplace_back(std::move(data));
  return write(pool, std::move(pieces));
}

platform::Awaitable<Result<void>> StdioPipe::write(platform::async::BlockingPool& pool,
                                                   std::vector<PipeBytes> pieces) const {
  if (open_->fifo) {
    // A FIFO waits for its reader on the io thread's reactor, never blocking a thread.
    const auto open = open_;
    const auto bytes = bytes_of(pieces);
    std::size_t written = 0;
    for (;;) {
      auto done = platform::fs::write_gathered_available(open->fifo->native_handle(), bytes, written);
      if (!done) co_return std::unexpected(std::move(done.error()));
      if (*done) co_return Result<void>();
      // Woken once it can take more, or its reader has gone (the next write then fails).
      co_await open->fifo->async_wait(boost::asio::posix::stream_descriptor::wait_write, boost::asio::use_awaitable);
    }
  }
  // Anything else (a "binary://" file) may block in the write itself: it goes to the pool.
  auto job = [open = open_, pieces = std::move(pieces)]() -> Result<void> {
    return gather_waiting(open->file.get(), pieces);
  };
  co_return co_await pool.run(std::move(job));
}

bool StdioPipe::fifo() const { return open_->fifo.has_value(); }

platform::Awaitable<Result<void>> StdioPipe::splice_from(int from, std::size_t size) const {
  const auto open = open_;
  const int to = open->fifo->native_handle();
  for (std::size_t left = size; left > 0;) {
    ssize_t n = 0;
    int error = 0;
    {
      platform::fs::SigpipeHeld held;
      n = ::splice(from, nullptr, to, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0) held.write_failed(error = errno);
    }
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (error == EINTR) continue;
    // The bytes are all in `from` before a splice starts: one that cannot go on with `from` empty is short of
    // them, not of room.
    if (n == 0 || (error == EAGAIN && platform::fs::bytes_held(from) == 0)) {
      co_return std::unexpected(Error("the pipe to splice from held less than it should"));
    }
    if (error != EAGAIN) co_return std::unexpected(Error::os(error));
    co_await open->fifo->async_wait(boost::asio::posix::stream_descriptor::wait_write, boost::asio::use_awaitable);
  }
  co_return Result<void>();
}

std::optional<std::filesystem::path> binary_pipe_file(const shared_types::HostPaths& paths, std::string_view path) {
  if (!path.starts_with(kBinaryScheme)) return std::nullopt;
  return paths(kBinaryPipeDirectory) / crypto::bindings::digest::sha256_hex(path);
}

platform::Awaitable<Result<StdioPipe>> open_stdio_pipe(PipeOpening opening, std::string path) {
  const auto binary = binary_pipe_file(opening.paths, path);
  const std::filesystem::path target = binary ? *binary : std::filesystem::path(path);
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto attempt = [target] { return try_open(target); };
    auto opened = co_await opening.pool->run(std::move(attempt));
    if (opened) {
      struct stat status {};
      const bool fifo = ::fstat(opened->get(), &status) == 0 && S_ISFIFO(status.st_mode);
      co_return StdioPipe(std::move(*opened), fifo, executor);
    }
    if (opened.error().os_errno() != ENXIO) co_return std::unexpected(std::move(opened.error()));
    if (opening.clock->now() >= opening.deadline) {
      co_return std::unexpected(std::move(opened.error()).with_context("no reader for " + target.native()));
    }
    co_await opening.clock->sleep(kFifoReaderPoll);
  }
}

}  // namespace kelvo::shim::service::task
