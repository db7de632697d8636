#include "fakes/guest_agent/control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace kelvo::fakes::guest_agent {

namespace {

namespace asio = boost::asio;
using platform::Awaitable;

std::string answer(Feeds& feeds, const std::string& line) {
  const auto command = nlohmann::json::parse(line, nullptr, false);
  if (command.is_discarded()) return "error: not JSON\n";
  auto applied = feeds.apply(command);
  return applied ? "ok\n" : "error: " + applied.error().to_string() + "\n";
}

Awaitable<void> serve_commands(platform::ttrpc::Socket socket, std::shared_ptr<Feeds> feeds) {
  std::string buffer;
  for (;;) {
    auto [error, length] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    const std::string reply = answer(*feeds, buffer.substr(0, length - 1));
    buffer.erase(0, length);
    auto [written, ignored] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (written) co_return;
  }
}

Awaitable<void> accept_commands(platform::ttrpc::Acceptor acceptor, std::shared_ptr<Feeds> feeds) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), serve_commands(std::move(socket), feeds), asio::detached);
  }
}

}  // namespace

void start_control(platform::ttrpc::Acceptor acceptor, std::shared_ptr<Feeds> feeds) {
  auto executor = acceptor.get_executor();
  asio::co_spawn(executor, accept_commands(std::move(acceptor), std::move(feeds)), asio::detached);
}

}  // namespace kelvo::fakes::guest_agent
