/*
 * Plays both ends of a small question and answer over TCP inside a pod. The sockets are created in
 * the pod's namespace and then handed to the caller's executor, so the test's thread can drive
 * them without entering the pod. The end of the stream marks the end of a message in both
 * directions.
 */
#include "shim/portforward/tests/pod_sockets.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

namespace kelvo::shim::portforward::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

platform::Awaitable<std::string> read_to_end(tcp::socket& socket) {
  std::string data;
  std::array<char, 4096> buffer;
  for (;;) {
    boost::system::error_code error;
    // Redirecting the error keeps the expected end of stream from being thrown; other errors are
    // thrown below.
    const auto n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    data.append(buffer.data(), n);
    if (error == asio::error::eof) co_return data;
    if (error) throw boost::system::system_error(error);
  }
}

}  // namespace

tcp::acceptor listen_in(const platform::testing::PodNetns& pod, const asio::any_io_executor& executor,
                        const tcp::endpoint& endpoint) {
  const auto protocol = endpoint.protocol();
  // A socket stays in the namespace it was created in, so the bind below applies to the pod's
  // addresses.
  tcp::acceptor acceptor(executor, protocol, pod.make_socket(protocol.family(), SOCK_STREAM));
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

platform::Awaitable<tcp::socket> connect_in(const platform::testing::PodNetns& pod, tcp::endpoint endpoint) {
  const auto protocol = endpoint.protocol();
  tcp::socket socket(co_await asio::this_coro::executor, protocol, pod.make_socket(protocol.family(), SOCK_STREAM));
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  co_return socket;
}

platform::Awaitable<void> answer(tcp::socket peer) {
  const auto asked = co_await read_to_end(peer);
  const auto reply = peer.local_endpoint().address().to_string() + ": " + asked;
  co_await asio::async_write(peer, asio::buffer(reply), asio::use_awaitable);
}

platform::Awaitable<void> serve_once(tcp::acceptor& server) { co_await answer(co_await server.async_accept(asio::use_awaitable)); }

platform::Awaitable<std::string> ask(tcp::socket client) {
  co_await asio::async_write(client, asio::buffer(std::string_view("ping")), asio::use_awaitable);
  // The server answers only after the end of stream, so without this both sides would wait for
  // each other.
  client.shutdown(tcp::socket::shutdown_send);
  co_return co_await read_to_end(client);
}

platform::Awaitable<std::string> exchange(const platform::testing::PodNetns& pod, tcp::acceptor& server,
                                          tcp::endpoint endpoint) {
  using namespace asio::experimental::awaitable_operators;
  // The kernel completes the connection from the listen queue, so no accept has to be running yet.
  auto client = co_await connect_in(pod, endpoint);
  co_return co_await (serve_once(server) && ask(std::move(client)));
}

}  // namespace kelvo::shim::portforward::testing
