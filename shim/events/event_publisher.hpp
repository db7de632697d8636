#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>

#include "platform/async/asio.hpp"
#include "platform/ttrpc/client.hpp"

namespace kelvo::shim::events {

// Sends the shim's events to containerd's events service over ttrpc.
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
  explicit EventPublisher(platform::ttrpc::Client client) : client_(std::move(client)) {}

  platform::ttrpc::Client client_;
};

}  // namespace kelvo::shim::events
