#include "shim/events/event_publisher.hpp"

#include <chrono>

#include "containerd/services/ttrpc/events/v1/events.pb.h"
#include "platform/ttrpc/socket.hpp"
#include "protocol/timestamp.hpp"

namespace kelvo::shim::events {

namespace {

using platform::ttrpc::TtrpcError;

constexpr std::string_view kEventsService = "containerd.services.events.ttrpc.v1.Events";
constexpr std::string_view kNamespaceKey = "containerd-namespace-ttrpc";

// Whether the connection itself failed, rather than containerd refusing the event.
bool connection_lost(const TtrpcError& error) {
  switch (error.kind()) {
    case TtrpcError::Kind::Socket:
    case TtrpcError::Kind::Os:
    case TtrpcError::Kind::LocalClosed:
    case TtrpcError::Kind::RemoteClosed:
    case TtrpcError::Kind::Eof:
      return true;
    case TtrpcError::Kind::RpcStatus:
    case TtrpcError::Kind::Others:
      return false;
  }
  return false;
}

}  // namespace

struct EventPublisher::Connection {
  Connection(boost::asio::any_io_executor executor, std::string address, platform::ttrpc::Client client)
      : executor(std::move(executor)), address(std::move(address)), current{std::move(client), 0} {}

  const boost::asio::any_io_executor executor;
  const std::string address;
  std::mutex mutex;
  Current current;
};

platform::Awaitable<platform::ttrpc::TtrpcResult<EventPublisher>> EventPublisher::connect(
    const boost::asio::any_io_executor& executor, std::string_view address) {
  auto socket = co_await platform::ttrpc::connect_unix(executor, address);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return EventPublisher(std::make_shared<Connection>(executor, std::string(address),
                                                        platform::ttrpc::Client(std::move(*socket))));
}

EventPublisher::Current EventPublisher::current() const {
  const std::lock_guard lock(connection_->mutex);
  return connection_->current;
}

platform::Awaitable<platform::ttrpc::TtrpcResult<platform::ttrpc::Client>> EventPublisher::redial(
    std::uint64_t lost) {
  auto socket = co_await platform::ttrpc::connect_unix(connection_->executor, connection_->address);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  platform::ttrpc::Client fresh(std::move(*socket));
  const std::lock_guard lock(connection_->mutex);
  if (connection_->current.generation == lost) connection_->current = Current{std::move(fresh), lost + 1};
  co_return connection_->current.client;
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
  const std::string encoded = request.SerializeAsString();
  const platform::ttrpc::CallOptions options(deadline, {{std::string(kNamespaceKey), std::move(namespace_name)}});

  auto [client, generation] = current();
  auto reply = co_await client.call(kEventsService, "Forward", encoded, options);
  if (!reply && connection_lost(reply.error())) {
    auto redialled = co_await redial(generation);
    if (!redialled) co_return std::unexpected(std::move(redialled.error()));
    reply = co_await redialled->call(kEventsService, "Forward", encoded, options);
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return platform::ttrpc::TtrpcResult<void>{};
}

}  // namespace kelvo::shim::events
