#include "platform/process/read.hpp"

#include <array>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace kelvo::platform::process {

namespace asio = boost::asio;

Awaitable<Result<std::string>> read_to_end(Pipe& pipe) {
  std::string data;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    data.append(buffer.data(), n);
    if (ec == asio::error::eof) co_return data;
    if (ec) co_return std::unexpected(Error(fmt::format("read pipe: {}", ec.message())));
  }
}

Awaitable<Result<Output>> output(Command command) {
  using namespace asio::experimental::awaitable_operators;
  command.in = Stdio::null();
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto child = spawn(co_await asio::this_coro::executor, command);
  if (!child) co_return std::unexpected(std::move(child.error()));
  auto out_pipe = child->take_stdout();
  auto err_pipe = child->take_stderr();
  auto [out, err] = co_await (read_to_end(*out_pipe) && read_to_end(*err_pipe));
  auto status = co_await child->wait();
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (!err) co_return std::unexpected(std::move(err.error()));
  co_return Output{*status, std::move(*out), std::move(*err)};
}

}  // namespace kelvo::platform::process
