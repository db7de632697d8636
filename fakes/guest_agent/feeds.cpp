/*
 * Matches queued items to running reply streams by method name and canonical request bytes.
 * `apply` checks a command completely, queues its item under that key and then advances a counter;
 * `serve` computes the same key, sends what is queued and sleeps on the counter when nothing is
 * left. The mutex guards only the map of queues and is never held across a suspension. Streams
 * with equal keys share one queue, so each item reaches just one of them.
 */
#include "fakes/guest_agent/feeds.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <google/protobuf/dynamic_message.h>

#include "fakes/guest_agent/script.hpp"

namespace kelvo::fakes::guest_agent {

namespace {

using nlohmann::json;
using platform::Error;
using platform::Result;
namespace ttrpc = platform::ttrpc;

// The request as `type` encodes it, so that equal requests give equal keys
// however the client or the command wrote them.
std::optional<std::string> canonical(const google::protobuf::Descriptor& type, const std::string& encoded) {
  std::unique_ptr<google::protobuf::Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  if (!message->ParseFromString(encoded)) return std::nullopt;
  std::string bytes;
  google::protobuf::io::StringOutputStream out(&bytes);
  google::protobuf::io::CodedOutputStream coded(&out);
  // Map fields have no fixed order otherwise, and equal requests could then give different keys.
  coded.SetSerializationDeterministic(true);
  message->SerializeToCodedStream(&coded);
  // The coded stream claims more of the string than it fills. Trimming cuts `bytes` to its real
  // length before the return moves it out, which happens before `coded` is destroyed.
  coded.Trim();
  return bytes;
}

}  // namespace

// The channel's two ends are created together, so the members start out null and are filled in
// here.
Feeds::Feeds(MethodLookup lookup) : lookup_(lookup), queued_(nullptr), queued_seen_(nullptr) {
  auto [sender, receiver] = platform::async::watch_channel<std::uint64_t>(0);
  queued_ = std::move(sender);
  queued_seen_ = std::move(receiver);
}

Result<Feeds::Item> Feeds::parse_item(const google::protobuf::MethodDescriptor& method, const json& command) {
  const bool reply = command.contains("reply");
  const bool error = command.contains("error");
  const bool end = command.contains("end");
  // Only the presence of the keys counts: "reply" with "end" gives 2 and is refused, while "end":
  // false still ends the stream.
  if (int(reply) + int(error) + int(end) != 1) {
    return std::unexpected(Error("a feed command has one of \"reply\", \"error\" and \"end\""));
  }
  if (reply) {
    // Encoding now, against the method's reply type, reports a bad reply to whoever sent the
    // command and not to the stream.
    auto encoded = encode_message(*method.output_type(), command["reply"]);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    return Item(std::move(*encoded));
  }
  if (error) {
    auto status = parse_status(command["error"]);
    if (!status) return std::unexpected(std::move(status.error()));
    return Item(std::move(*status));
  }
  return Item(End());
}

Result<void> Feeds::apply(const json& command) {
  if (!command.is_object() || !command.contains("feed") || !command["feed"].is_string()) {
    return std::unexpected(Error("a feed command names its method in \"feed\""));
  }
  const auto* method = lookup_(command["feed"].get<std::string>());
  if (method == nullptr || !method->server_streaming()) {
    return std::unexpected(Error("no reply stream named " + command["feed"].dump()));
  }
  // Without "request" the item goes to calls whose request is empty.
  auto request = encode_message(*method->input_type(), command.value("request", json::object()));
  if (!request) return std::unexpected(std::move(request.error()));
  auto item = parse_item(*method, command);
  if (!item) return std::unexpected(std::move(item.error()));
  Key key(method->name(), *canonical(*method->input_type(), *request));
  {
    std::lock_guard lock(mutex_);
    feeds_[std::move(key)].push_back(std::move(*item));
  }
  // Sent after the item is in its queue, so a stream woken by it can find the item.
  queued_.send(queued_seen_.borrow() + 1);
  return {};
}

std::optional<Feeds::Item> Feeds::take(const Key& key) {
  std::lock_guard lock(mutex_);
  const auto found = feeds_.find(key);
  // A drained queue stays in the map, so a known key can still have nothing to take.
  if (found == feeds_.end() || found->second.empty()) return std::nullopt;
  Item item = std::move(found->second.front());
  found->second.pop_front();
  return item;
}

platform::Awaitable<ttrpc::HandlerResult<void>> Feeds::serve(const google::protobuf::MethodDescriptor& method,
                                                             const std::string& request,
                                                             const ttrpc::RequestContext& context,
                                                             ttrpc::ServerStream& stream) {
  using namespace boost::asio::experimental::awaitable_operators;
  const ttrpc::Status gone(ttrpc::Code::Unavailable, "connection dropped");
  const auto encoded = canonical(*method.input_type(), request);
  if (!encoded) co_return std::unexpected(ttrpc::Status(ttrpc::Code::InvalidArgument, "undecodable request"));
  const Key key(method.name(), *encoded);
  auto queued = queued_seen_;
  for (;;) {
    // Marks the counter as seen before looking in the queue. An item queued after `take` comes
    // back empty then counts as a change and ends the wait below; in the other order its wake-up
    // could be lost.
    queued.borrow_and_update();
    auto item = take(key);
    if (!item) {
      // The counter covers all keys, so a stream may wake for another one's item; it finds nothing
      // and waits again.
      auto woken = co_await (queued.changed() || context.cancelled.cancelled());
      if (woken.index() == 1) co_return std::unexpected(gone);
      continue;
    }
    if (auto* reply = std::get_if<std::string>(&*item)) {
      auto sent = co_await stream.send(std::move(*reply));
      // The item has already left the queue, so a failed send does not keep it for a later stream.
      if (!sent) co_return std::unexpected(gone);
    } else if (auto* status = std::get_if<ttrpc::Status>(&*item)) {
      co_return std::unexpected(std::move(*status));
    } else {
      co_return ttrpc::HandlerResult<void>();
    }
  }
}

}  // namespace kelvo::fakes::guest_agent
