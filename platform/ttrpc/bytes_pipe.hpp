#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/async/clock.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/ttrpc/error.hpp"

namespace kelvo::platform::ttrpc::detail {

// The pipe a stream's large bytes fields go through, left in the kernel: the
// connection's reader splices them in from the socket, the stream's owner
// takes them out to where they go, in the order the stream's queue says.
class BytesPipe {
 public:
  // None when the system refuses a pipe.
  static std::shared_ptr<BytesPipe> open(const boost::asio::any_io_executor& executor);

  BytesPipe(fs::UniqueFd read_end, boost::asio::posix::stream_descriptor write_end)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}

  int read_fd() const { return read_end_.get(); }
  int write_fd() { return write_end_.native_handle(); }
  // Whether the pipe can take a byte now.
  bool has_room();
  // How many bytes it holds; none when that cannot be told.
  std::optional<std::size_t> held() const { return fs::bytes_held(read_fd()); }
  // Reads the `size` bytes it holds into `out`, for bytes that turn out not to go through it after all.
  bool take_back(char* out, std::size_t size);
  // True once it can take more, false when it still could not at `deadline`.
  Awaitable<bool> wait_room(async::Clock& clock, async::TimePoint deadline);

 private:
  Awaitable<void> room();

  fs::UniqueFd read_end_;
  boost::asio::posix::stream_descriptor write_end_;
};

}  // namespace kelvo::platform::ttrpc::detail
