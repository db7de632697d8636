#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>

#include "platform/async/asio.hpp"
#include "platform/ttrpc/client.hpp"

namespace kelvo::shim::events {

// Sends the shim's events to containerd's events service over ttrpc. A
// connection containerd closed (it restarts on every upgrade of a node) is
// dialled again for the next event, which is then sent once more on the new
// connection.
class EventPublisher {
 public:
  // Connects to containerd's ttrpc address.
  static platform::Awaitable<platform::ttrpc::TtrpcResult<EventPublisher>> connect(
      const boost::asio::any_io_executor& executor, std::string_view address);

  // Forwards one event for `topic` ("/tasks/exit", ...) in `namespace_name`;
  // containerd has `deadline` to take it.
  platform::Awaitable<platform::ttrpc::TtrpcResult<void>> publish(std::string namespace_name, std::string topic,
                                                                  google::protobuf::Any event,
                                                                  std::chrono::nanoseconds deadline);

 private:
  struct Connection;
  // The connection in use and how many times it was dialled again.
  struct Current {
    platform::ttrpc::Client client;
    std::uint64_t generation;
  };

  explicit EventPublisher(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  Current current() const;
  // A connection after `lost` failed: a new one, or the one another event dialled meanwhile.
  platform::Awaitable<platform::ttrpc::TtrpcResult<platform::ttrpc::Client>> redial(std::uint64_t lost);

  std::shared_ptr<Connection> connection_;
};

}  // namespace kelvo::shim::events
