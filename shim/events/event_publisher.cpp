#include "shim/events/event_publisher.hpp"

#include <chrono>

#include "containerd/services/ttrpc/events/v1/events.pb.h"
#include "platform/ttrpc/socket.hpp"
#include "protocol/timestamp.hpp"

namespace kelvo::shim::events {

namespace {

constexpr std::string_view kEventsService = "containerd.services.events.ttrpc.v1.Events";
constexpr std::string_view kNamespaceKey = "containerd-namespace-ttrpc";

}  // namespace

platform::Awaitable<platform::ttrpc::TtrpcResult<EventPublisher>> EventPublisher::connect(
    const boost::asio::any_io_executor& executor, std::string_view address) {
  auto socket = co_await platform::ttrpc::connect_unix(executor, address);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return EventPublisher(platform::ttrpc::Client(std::move(*socket)));
}

platform::Awaitable<platform::ttrpc::TtrpcResult<void>> EventPublisher::publish(std::string namespace_name,
                                                                                std::string topic,
                                                                                google::protobuf::Any event,
                                                                                std::chrono::nanoseconds deadline) {
  containerd::services::events::ttrpc::v1::ForwardRequest request;
  auto* envelope = request.mutable_envelope();
  *envelope->mutable_timestamp() = protocol::timestamp_of(std::chrono::system_clock::now());
  envelope->set_namespace_(namespace_name);
  envelope->set_topic(std::move(topic));
  *envelope->mutable_event() = std::move(event);
  platform::ttrpc::CallOptions options(deadline, {{std::string(kNamespaceKey), std::move(namespace_name)}});
  auto reply = co_await client_.call(kEventsService, "Forward", request.SerializeAsString(), std::move(options));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return platform::ttrpc::TtrpcResult<void>{};
}

}  // namespace kelvo::shim::events
