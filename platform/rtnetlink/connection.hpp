#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/rtnetlink/message.hpp"

namespace kelvo::platform::rtnetlink {

// The largest datagram read, and the most reply bytes request() collects.
inline constexpr std::size_t kMaxDatagramBytes = 64 * 1024;
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;
// How long a request waits for the next reply datagram.
inline constexpr std::chrono::seconds kReplyTimeout{10};

// What a dump's reader wants after a message: the next one, or none of the
// rest (which is still read off the socket, and dropped).
enum class Visit { Continue, Stop };
using DumpReader = std::function<Result<Visit>(const Message& message)>;

// A NETLINK_ROUTE connection on Asio, one request at a time. Replies are
// matched by sequence number (others are skipped); an error message gives
// the kernel's errno as an OS error (its os_errno() set).
class Connection {
 public:
  // A socket in the calling thread's network namespace.
  static Result<Connection> open(const boost::asio::any_io_executor& executor,
                                 async::Clock& clock = async::real_clock());
  // A connected datagram socket already made, such as a test's socketpair end.
  static Result<Connection> adopt(const boost::asio::any_io_executor& executor, fs::UniqueFd fd,
                                  async::Clock& clock = async::real_clock());

  // Sends `request` and collects its replies: up to NLMSG_DONE for a dump,
  // up to the acknowledgement when the request asks for one, else the single
  // reply. Fails with the kernel's errno, or when replies are truncated,
  // malformed, too large, or do not come within kReplyTimeout.
  Awaitable<Result<std::vector<Message>>> request(MessageBuilder request);

  // The same for a request answered by the acknowledgement alone.
  Awaitable<Result<void>> execute(MessageBuilder request);

  // Sends the dump `request` and hands each reply message to `read` as it
  // arrives, holding one datagram at a time, so a table of any size costs
  // only what `read` keeps of it. After `read` stops or fails, the rest of
  // the dump is drained, so that the next request finds the socket free.
  // Fails as request() does, or with `read`'s first error.
  Awaitable<Result<void>> dump(MessageBuilder request, DumpReader read);

 private:
  Connection(boost::asio::posix::stream_descriptor socket, async::Clock& clock)
      : socket_(std::move(socket)), clock_(&clock) {}

  Awaitable<Result<std::vector<std::byte>>> receive_datagram();
  // Sends `request` and passes its replies to `read` until the exchange ends.
  Awaitable<Result<void>> exchange(MessageBuilder request, DumpReader read);

  boost::asio::posix::stream_descriptor socket_;
  async::Clock* clock_;
  std::uint32_t next_seq_ = 1;
};

}  // namespace kelvo::platform::rtnetlink
