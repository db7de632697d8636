#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "shared-types/host_paths.hpp"

// The host ends of a task's stdio: the FIFOs containerd made for it, or, for
// a "binary://" logger URI, a regular file that collects the output.
namespace kelvo::shim::service::task {

// Where "binary://" output goes.
inline constexpr std::string_view kBinaryPipeDirectory = "/var/lib/kelvo-sandbox/fifos";
// How often an open of a FIFO without a reader is tried again.
inline constexpr auto kFifoReaderPoll = std::chrono::milliseconds(20);

// The `size` bytes at `offset` in `buffer` (a received frame's payload, as a rule).
struct PipeBytes {
  PipeBytes(std::string bytes, std::size_t at, std::size_t length)
      : buffer(std::move(bytes)), offset(at), size(length) {}
  explicit PipeBytes(std::string bytes) : buffer(std::move(bytes)), offset(0), size(buffer.size()) {}

  std::string buffer;
  std::size_t offset;
  std::size_t size;
};

// One open host pipe. Copies share the descriptor, which closes with the last.
class StdioPipe {
 public:
  // `fd` is non-blocking. A FIFO (or pipe), which a write may fill without
  // waiting, is registered with `executor`'s reactor once, for its life.
  StdioPipe(platform::fs::UniqueFd fd, bool fifo, const boost::asio::any_io_executor& executor);

  // Writes all of `data`. A FIFO that cannot take it at once is waited on
  // without holding a thread; a write to anything else runs on `pool`. A
  // reader that has gone gives EPIPE, never SIGPIPE.
  platform::Awaitable<platform::Result<void>> write(platform::async::BlockingPool& pool, std::string data) const;
  // The same for `pieces` one after another, gathered into as few writes as the pipe takes them in.
  platform::Awaitable<platform::Result<void>> write(platform::async::BlockingPool& pool,
                                                    std::vector<PipeBytes> pieces) const;

  // Whether it is a FIFO, which splice_from fills.
  bool fifo() const;
  // Moves `size` bytes from the pipe `from`, which holds them already, into
  // this FIFO without copying them, waiting as write() does.
  platform::Awaitable<platform::Result<void>> splice_from(int from, std::size_t size) const;

 private:
  struct Open;
  std::shared_ptr<Open> open_;
};

// The file that stands in for a "binary://" stdio path: named by the SHA-256
// of the whole path text in kBinaryPipeDirectory. None for any other path.
std::optional<std::filesystem::path> binary_pipe_file(const shared_types::HostPaths& paths, std::string_view path);

// What an open of a stdio path needs besides the path.
struct PipeOpening {
  PipeOpening(platform::async::BlockingPool& blocking_pool, platform::async::Clock& timer_clock,
              shared_types::HostPaths host_paths, platform::async::TimePoint give_up)
      : pool(&blocking_pool), clock(&timer_clock), paths(std::move(host_paths)), deadline(give_up) {}

  platform::async::BlockingPool* pool;
  platform::async::Clock* clock;
  shared_types::HostPaths paths;
  platform::async::TimePoint deadline;  // a FIFO still without a reader then fails
};

// Opens `path` (mapped by binary_pipe_file) for appending writes, creating a
// missing file 0666 and missing parent directories 0777. A FIFO is opened
// without waiting: the open is tried again until containerd holds its
// reading end or the deadline passes, so no thread blocks on it.
platform::Awaitable<platform::Result<StdioPipe>> open_stdio_pipe(PipeOpening opening, std::string path);

}  // namespace kelvo::shim::service::task
