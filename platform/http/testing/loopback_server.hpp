#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/async/clock.hpp"
#include "platform/http/request.hpp"

namespace kelvo::platform::http::testing {

// A scripted HTTP/1.1 peer on a loopback address: it records each request
// and answers with raw bytes, so that replies can lie, stall or break.
class LoopbackServer {
 public:
  // Writes `bytes`, then waits `pause` on the test's clock.
  struct Step {
    std::string bytes;
    async::Duration pause{};
  };
  struct Reply {
    std::vector<Step> steps;
    bool close = false;  // closes the connection after the steps
  };
  struct Received {
    std::size_t connection;  // in accept order, from 0
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;
  };

  // A whole reply in one write.
  static Reply raw(std::string bytes, bool close = false);
  // 200 with `body` and its Content-Length.
  static Reply ok(std::string_view body);

  LoopbackServer(boost::asio::io_context& io, async::Clock& clock, std::string address = "127.0.0.1");
  ~LoopbackServer();

  std::uint16_t port() const;
  // "http://<address>:<port><path>".
  std::string url(std::string_view path) const;

  // The answer to the next request; without one queued, the standing reply.
  void reply(Reply reply);
  void reply_always(Reply reply);

  std::vector<Received> received() const;
  std::size_t connections() const;

  // Closes every open connection now, as a server does that ends idle ones;
  // it goes on accepting new ones.
  void close_connections();

  // Shared with the connections' tasks, which may outlive the server object.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::platform::http::testing
