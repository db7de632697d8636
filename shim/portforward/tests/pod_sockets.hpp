#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/async/asio.hpp"
#include "platform/testing/netns.hpp"

// Servers and clients inside a pod's namespace, driven from the test's io_context.
namespace kelvo::shim::portforward::testing {

// A listener on `address`:`port` inside `pod`.
boost::asio::ip::tcp::acceptor listen_in(const platform::testing::PodNetns& pod,
                                         const boost::asio::any_io_executor& executor,
                                         const boost::asio::ip::tcp::endpoint& endpoint);

// A connection from inside `pod` to `endpoint`; throws when it fails.
platform::Awaitable<boost::asio::ip::tcp::socket> connect_in(const platform::testing::PodNetns& pod,
                                                             boost::asio::ip::tcp::endpoint endpoint);

// Accepts one connection, reads it to its end of stream, answers with its
// own address, ": " and what it read, and closes.
platform::Awaitable<void> serve_once(boost::asio::ip::tcp::acceptor& server);
platform::Awaitable<void> answer(boost::asio::ip::tcp::socket peer);

// Sends "ping", shuts its sending side down and reads the answer to its end.
platform::Awaitable<std::string> ask(boost::asio::ip::tcp::socket client);

// Both: what a client in `pod` that asks `endpoint` is answered.
platform::Awaitable<std::string> exchange(const platform::testing::PodNetns& pod, boost::asio::ip::tcp::acceptor& server,
                                          boost::asio::ip::tcp::endpoint endpoint);

}  // namespace kelvo::shim::portforward::testing
