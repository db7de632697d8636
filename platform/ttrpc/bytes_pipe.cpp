/*
 * Wraps a non-blocking kernel pipe whose write end is watched through Asio and whose read end is a
 * plain descriptor. A writer asks for room at once with a poll or waits for it up to a deadline,
 * while bytes can be read back into memory when needed.
 */
#include "platform/ttrpc/bytes_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/redirect_error.hpp>

#include "platform/async/timeout.hpp"

namespace kelvo::platform::ttrpc::detail {

namespace {

// As much as a stream's queue holds of 16 KiB messages; a system that allows
// less keeps the pipe it gave.
constexpr int kPipeSize = 1 << 20;

}  // namespace

std::shared_ptr<BytesPipe> BytesPipe::open(const boost::asio::any_io_executor& executor) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  fs::UniqueFd read_end(ends[0]);
  fs::UniqueFd write_end(ends[1]);
  (void)::fcntl(write_end.get(), F_SETPIPE_SZ, kPipeSize);
  boost::asio::posix::stream_descriptor descriptor(executor);
  boost::system::error_code refused;
  // `write_end` keeps the descriptor until Asio has accepted it and is released after that, so
  // exactly one owner closes it on either way out.
  descriptor.assign(write_end.get(), refused);
  if (refused) return nullptr;
  (void)write_end.release();
  return std::make_shared<BytesPipe>(std::move(read_end), std::move(descriptor));
}

bool BytesPipe::has_room() {
  // A zero timeout makes this a question, not a wait.
  pollfd room{write_fd(), POLLOUT, 0};
  return ::poll(&room, 1, 0) > 0 && (room.revents & POLLOUT) != 0;
}

bool BytesPipe::take_back(char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(read_fd(), out, size);
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe gives EAGAIN, as the read end does not block, so asking for more than it holds
    // returns false instead of hanging.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Awaitable<void> BytesPipe::room() {
  boost::system::error_code ignored;
  co_await write_end_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

Awaitable<bool> BytesPipe::wait_room(async::Clock& clock, async::TimePoint deadline) {
  auto waited = co_await async::with_deadline(clock, deadline, room());
  co_return waited.has_value();
}

}  // namespace kelvo::platform::ttrpc::detail
