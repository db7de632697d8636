#include "platform/testing/spawn_ready.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {

namespace asio = boost::asio;

platform::process::Child spawn_ready(asio::io_context& io, platform::process::Command command) {
  const std::string program = command.argv.empty() ? std::string() : command.argv.front();
  if (command.in.kind() == platform::process::Stdio::Kind::Inherit) command.in = platform::process::Stdio::null();
  command.out = platform::process::Stdio::pipe();
  auto child = platform::process::spawn(io.get_executor(), command);
  if (!child) throw std::runtime_error(program + ": " + child.error().to_string());
  auto out = child->take_stdout();
  std::string line;
  auto first_line = [&]() -> Awaitable<std::size_t> {
    co_return co_await asio::async_read_until(*out, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
  };
  const std::size_t size = run(io, first_line());
  if (line.substr(0, size) != "ready\n") throw std::runtime_error(program + " did not start: " + line);
  return std::move(*child);
}

}  // namespace kelvo::platform::testing
