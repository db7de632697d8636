/*
 * Holds what a server and its connections have in common: the executor, options, method table,
 * cancellation tokens and the set of connections. One token covers every connection and call, the
 * other just the accept loop, so accepting can be stopped on its own.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/async/cancellation.hpp"
#include "platform/async/watch.hpp"
#include "platform/ttrpc/server.hpp"
#include "platform/ttrpc/service.hpp"

namespace kelvo::platform::ttrpc::detail {

class ServerConnection;

using ServiceTable = std::map<std::string, Service, std::less<>>;

// What a server's connections share with it.
struct ServerState {
  ServerState(boost::asio::any_io_executor e, ServerOptions o);

  void add(std::shared_ptr<ServerConnection> connection);
  void remove(const ServerConnection* connection);

  boost::asio::any_io_executor executor;
  ServerOptions options;
  std::shared_ptr<const ServiceTable> services;
  async::CancellationToken token;      // every connection and call
  async::CancellationToken accepting;  // the accept loop

  std::mutex mutex;
  bool draining = false;
  // Membership is ownership: a connection stays alive at least as long as it is in here.
  std::set<std::shared_ptr<ServerConnection>> connections;
  async::WatchSender<std::size_t> count_sender;
  async::WatchReceiver<std::size_t> count;
};

}  // namespace kelvo::platform::ttrpc::detail
