#include "platform/rtnetlink/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/async/timeout.hpp"
#include "platform/error/os_error.hpp"

namespace kelvo::platform::rtnetlink {

namespace asio = boost::asio;

namespace {

Result<fs::UniqueFd> open_route_socket() {
  fs::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return std::unexpected(Error::from_errno("open rtnetlink socket", errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) != 0) {
    return std::unexpected(Error::from_errno("connect rtnetlink socket", errno));
  }
  return fd;
}

// How one reply message bears on the exchange.
enum class Step { Skip, Keep, KeepAndFinish, Finish };

Result<Step> step_for(const Message& message, bool asked_for_ack) {
  switch (message.type()) {
    case NLMSG_NOOP:
      return Step::Skip;
    case NLMSG_ERROR: {
      const auto error = message.family_header<nlmsgerr>();
      if (!error) return std::unexpected(Error("malformed rtnetlink error message"));
      if (error->error == 0) return Step::Finish;
      return std::unexpected(Error::os(-error->error));
    }
    case NLMSG_DONE: {
      // A dump that failed half-way says so in the errno after the header.
      const auto status = message.family_header<int>();
      if (status && *status < 0) return std::unexpected(Error::os(-*status));
      return Step::Finish;
    }
    default: {
      const bool single = !(message.header().nlmsg_flags & NLM_F_MULTI);
      return single && !asked_for_ack ? Step::KeepAndFinish : Step::Keep;
    }
  }
}

}  // namespace

Result<Connection> Connection::open(const asio::any_io_executor& executor, async::Clock& clock) {
  auto fd = open_route_socket();
  if (!fd) return std::unexpected(std::move(fd.error()));
  return adopt(executor, std::move(*fd), clock);
}

Result<Connection> Connection::adopt(const asio::any_io_executor& executor, fs::UniqueFd fd, async::Clock& clock) {
  asio::posix::stream_descriptor socket(executor);
  boost::system::error_code error;
  socket.assign(fd.get(), error);
  if (!error) socket.non_blocking(true, error);
  if (error) return std::unexpected(Error(fmt::format("rtnetlink socket: {}", os_error_text(error))));
  fd.release();
  return Connection(std::move(socket), clock);
}

Awaitable<Result<std::vector<std::byte>>> Connection::receive_datagram() {
  std::vector<std::byte> buffer(kMaxDatagramBytes);
  for (;;) {
    const ssize_t got = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (got >= 0) {
      if (static_cast<std::size_t>(got) > buffer.size()) {
        co_return std::unexpected(Error(fmt::format("rtnetlink reply truncated ({} bytes)", got)));
      }
      if (got == 0) co_return std::unexpected(Error("rtnetlink socket closed"));
      buffer.resize(static_cast<std::size_t>(got));
      co_return buffer;
    }
    if (errno != EAGAIN && errno != EINTR) co_return std::unexpected(Error::from_errno("rtnetlink receive", errno));
    auto [error] =
        co_await socket_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(Error(fmt::format("rtnetlink receive: {}", os_error_text(error))));
  }
}

Awaitable<Result<void>> Connection::exchange(MessageBuilder request, DumpReader read) {
  if (request.overflowed()) co_return std::unexpected(Error("rtnetlink request too large"));
  const std::uint32_t seq = next_seq_++;
  request.header().nlmsg_seq = seq;
  const bool asked_for_ack = request.header().nlmsg_flags & NLM_F_ACK;
  const auto bytes = request.bytes();
  if (::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    co_return std::unexpected(Error::from_errno("rtnetlink send", errno));
  }

  bool reading = true;
  std::optional<Error> read_error;
  for (;;) {
    auto datagram = co_await async::with_timeout(*clock_, kReplyTimeout, receive_datagram());
    if (!datagram) {
      co_return std::unexpected(Error(fmt::format("no rtnetlink reply within {}", kReplyTimeout)));
    }
    if (!*datagram) co_return std::unexpected(std::move(datagram->error()));

    std::span<const std::byte> rest(**datagram);
    while (!rest.empty()) {
      nlmsghdr header;
      if (rest.size() < sizeof(header)) co_return std::unexpected(Error("malformed rtnetlink reply"));
      std::memcpy(&header, rest.data(), sizeof(header));
      if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > rest.size()) {
        co_return std::unexpected(Error("malformed rtnetlink reply"));
      }
      const auto whole = rest.first(header.nlmsg_len);
      rest = rest.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), rest.size()));
      if (header.nlmsg_seq != seq) continue;  // left over from an earlier request
      const Message message(whole);
      auto step = step_for(message, asked_for_ack);
      if (!step) co_return std::unexpected(std::move(step.error()));
      if (reading && (*step == Step::Keep || *step == Step::KeepAndFinish)) {
        auto visit = read(message);
        if (!visit) read_error = std::move(visit.error());
        reading = visit && *visit == Visit::Continue;
      }
      if (*step == Step::Finish || *step == Step::KeepAndFinish) {
        if (read_error) co_return std::unexpected(std::move(*read_error));
        co_return Result<void>{};
      }
    }
  }
}

Awaitable<Result<std::vector<Message>>> Connection::request(MessageBuilder request) {
  std::vector<Message> replies;
  std::size_t reply_bytes = 0;
  auto collect = [&replies, &reply_bytes](const Message& message) -> Result<Visit> {
    reply_bytes += message.header().nlmsg_len;
    if (reply_bytes > kMaxReplyBytes) return std::unexpected(Error("rtnetlink reply too large"));
    replies.push_back(message);
    return Visit::Continue;
  };
  auto done = co_await exchange(std::move(request), std::move(collect));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return replies;
}

Awaitable<Result<void>> Connection::dump(MessageBuilder request, DumpReader read) {
  return exchange(std::move(request), std::move(read));
}

Awaitable<Result<void>> Connection::execute(MessageBuilder request) {
  auto replies = co_await this->request(std::move(request));
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  co_return Result<void>{};
}

}  // namespace kelvo::platform::rtnetlink
