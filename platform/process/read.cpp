/*
 * Collects what a child writes to its pipes into strings, either failing over a cap or keeping a
 * prefix and draining the rest. output() builds on the capped read: it spawns the command, reads
 * both streams at once, waits for the child and only then looks at how the reads went. A failed
 * read kills the child, so that the wait after it does not hang.
 */
#include "platform/process/read.hpp"

#include <algorithm>
#include <array>
#include <csignal>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace kelvo::platform::process {

namespace asio = boost::asio;

Awaitable<Result<std::string>> read_to_end(Pipe& pipe, std::size_t max_bytes) {
  std::string data;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // data never holds more than max_bytes, so the subtraction cannot wrap. With a cap of 65536
    // and 65530 bytes held, 6 more pass and 7 fail.
    if (n > max_bytes - data.size()) {
      boost::system::error_code ignored;
      pipe.close(ignored);
      co_return std::unexpected(Error(fmt::format("output is larger than {} bytes", max_bytes)));
    }
    data.append(buffer.data(), n);
    if (ec == asio::error::eof) co_return data;
    if (ec) co_return std::unexpected(Error(fmt::format("read pipe: {}", ec.message())));
  }
}

Awaitable<Result<std::string>> read_prefix(Pipe& pipe, std::size_t keep) {
  std::string data;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // Once data holds `keep` bytes the difference is 0, and the loop reads on only to empty the
    // pipe.
    data.append(buffer.data(), std::min(n, keep - data.size()));
    if (ec == asio::error::eof) co_return data;
    if (ec) co_return std::unexpected(Error(fmt::format("read pipe: {}", ec.message())));
  }
}

namespace {

// read_to_end, killing `child` when the stream goes over its cap: what it
// would still write is not wanted, and its other stream must not be waited on.
Awaitable<Result<std::string>> read_or_kill(Pipe& pipe, std::size_t max_bytes, Child& child) {
  auto data = co_await read_to_end(pipe, max_bytes);
  if (!data) (void)child.kill(SIGKILL);
  co_return data;
}

}  // namespace

Awaitable<Result<Output>> output(Command command, std::size_t max_bytes) {
  using namespace asio::experimental::awaitable_operators;
  command.in = Stdio::null();
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto child = spawn(co_await asio::this_coro::executor, command);
  if (!child) co_return std::unexpected(std::move(child.error()));
  auto out_pipe = child->take_stdout();
  auto err_pipe = child->take_stderr();
  // Read in turn, a child blocked on a full stderr pipe would never close stdout. A failed read is
  // a returned value, not an exception, so it does not cancel the other one.
  auto [out, err] =
      co_await (read_or_kill(*out_pipe, max_bytes, *child) && read_or_kill(*err_pipe, max_bytes, *child));
  auto status = co_await child->wait();
  const std::string& program = command.argv.front();
  if (!out) co_return std::unexpected(std::move(out.error()).with_context("read stdout of " + program));
  if (!err) co_return std::unexpected(std::move(err.error()).with_context("read stderr of " + program));
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return Output{*status, std::move(*out), std::move(*err)};
}

}  // namespace kelvo::platform::process
