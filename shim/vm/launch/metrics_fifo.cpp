/*
 * Sets up the channel on which the monitor reports its metrics: a named pipe is made in the jail
 * root, announced over the API, and then drained by a background task. The order matters, since
 * the monitor can only be told of a pipe that exists, and the reader is started only once the
 * monitor has accepted it. Errors from either step end in one warning and an early return, which
 * closes the pipe's descriptor.
 */
#include "shim/vm/launch/metrics_fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/async/spawn.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/log/logger.hpp"
#include "shim/vm/glowspindle_api.hpp"
#include "shim/vm/jail_paths.hpp"
#include "shim/vm/launch/request_bodies.hpp"
#include "shim/vm/log_target.hpp"
#include "shim/vm/metrics/gs_metrics.hpp"

namespace kelvo::shim::vm::launch {

namespace {

namespace asio = boost::asio;

// Reads errno, so it has to be called before another system call can change it.
platform::Error os_failure(std::string_view context) {
  return platform::Error::os(errno).with_context(std::string(context));
}

// The FIFO, fresh and owned by the sandbox's uid, open for reading and
// writing so that opening never waits for the monitor. The jail root is the
// monitor's to write, so the FIFO is reached through its descriptor, never
// again by name.
platform::Result<asio::posix::stream_descriptor> open_fifo(const VmJail& jail, const asio::any_io_executor& executor) {
  const auto path = jail.jail_root / kMetricsFifoName;
  // mkfifo fails on a name that is taken, so a leftover goes first; ENOENT just means there was
  // none.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_failure("create FIFO"));
  if (::mkfifo(path.c_str(), 0600) != 0) return std::unexpected(os_failure("create FIFO"));

  // Holding the write end as well means the reader sees no end of file when the monitor closes its
  // side. O_NOFOLLOW makes the open fail if the name is a symbolic link.
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(os_failure("open FIFO"));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_failure("open FIFO"));
  // Asked of the descriptor, so the answer holds for the very file that was opened. It comes
  // before the change of owner, which therefore applies to nothing but a pipe.
  if (!S_ISFIFO(info.st_mode)) return std::unexpected(platform::Error("not a pipe").with_context("open FIFO"));
  if (::fchown(fd.get(), jail.uid, jail.gid) != 0) {
    return std::unexpected(platform::Error(chown_error(path, errno).to_string()).with_context("create FIFO"));
  }

  asio::posix::stream_descriptor fifo(executor);
  boost::system::error_code ec;
  // The stream owns the descriptor only if this succeeds. On failure `fd` still closes it; on
  // success it must be released, or it would be closed twice.
  fifo.assign(fd.get(), ec);
  if (ec) return std::unexpected(platform::Error(ec.message()).with_context("open FIFO"));
  fd.release();
  return fifo;
}

void warn_unreported(const platform::Error& error) {
  platform::log::warn(kGlowspindleLogTarget, "gs_metrics: device throttling unreported: {}", error.to_string());
}

}  // namespace

platform::Awaitable<void> start_metrics_reader(const VmJail& jail, std::shared_ptr<throttle::ThrottleRegistry> throttle,
                                               platform::async::CancellationToken token) {
  const auto executor = co_await asio::this_coro::executor;
  auto fifo = open_fifo(jail, executor);
  if (!fifo) {
    warn_unreported(fifo.error());
    co_return;
  }
  auto named = co_await put(jail.api_socket_path, "/metrics", metrics_body());
  if (!named) {
    warn_unreported(platform::Error(named.error().to_string()).with_context("PUT /metrics"));
    co_return;
  }
  // Spawned instead of awaited, because the launch has to go on while the reader runs. The stream
  // is moved into the reader, which keeps it open after this coroutine has returned.
  platform::async::spawn(executor, token, "gs_metrics",
                         metrics::read_metrics_fifo(std::move(*fifo), std::move(throttle), token));
  platform::log::info(kGlowspindleLogTarget, "gs_metrics: metrics FIFO configured at {}",
                      (jail.jail_root / kMetricsFifoName).string());
}

}  // namespace kelvo::shim::vm::launch
