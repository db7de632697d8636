#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "platform/async/watch.hpp"
#include "platform/error/error.hpp"
#include "platform/ttrpc/service.hpp"
#include "platform/ttrpc/status.hpp"

// Reply streams that a test feeds while they run: an unscripted
// server-streaming call waits for the items that control commands queue for
// its request, so a test decides when each chunk arrives and how the stream ends.
namespace kelvo::fakes::guest_agent {

// One control command, a JSON object naming the method and its request:
//
//   {"feed": "ReadLogs", "request": {"id": "c1"}, "reply": {"data": "aGk="}}
//   {"feed": "ReadExecOutput", "request": {"container_id": "c1", "exec_id": "e1", "stream": 1},
//    "error": {"code": "UNAVAILABLE", "message": "gone"}}
//   {"feed": "ReadLogs", "request": {"id": "c1"}, "end": true}
//
// "reply" sends one message (protobuf JSON), "error" ends the stream with that
// status, "end" ends it normally. Items queue until a stream with an equal
// request takes them, so they may arrive before the call does.
class Feeds {
 public:
  using MethodLookup = const google::protobuf::MethodDescriptor* (*)(std::string_view name);

  explicit Feeds(MethodLookup lookup);

  // Queues the command's item; an error names what is wrong with the command.
  platform::Result<void> apply(const nlohmann::json& command);

  // Serves the stream of a call of `method` whose request is `request` (its
  // encoded bytes) from the items queued for it, until an item ends it or the
  // caller goes away.
  platform::Awaitable<platform::ttrpc::HandlerResult<void>> serve(const google::protobuf::MethodDescriptor& method,
                                                                  const std::string& request,
                                                                  const platform::ttrpc::RequestContext& context,
                                                                  platform::ttrpc::ServerStream& stream);

 private:
  struct End {};
  using Item = std::variant<std::string, platform::ttrpc::Status, End>;
  // The method and the request in its canonical encoding.
  using Key = std::pair<std::string, std::string>;

  platform::Result<Item> parse_item(const google::protobuf::MethodDescriptor& method, const nlohmann::json& command);
  std::optional<Item> take(const Key& key);

  MethodLookup lookup_;
  std::mutex mutex_;
  std::map<Key, std::deque<Item>> feeds_;
  // Advanced on every queued item; waiting streams look at their queue again.
  platform::async::WatchSender<std::uint64_t> queued_;
  platform::async::WatchReceiver<std::uint64_t> queued_seen_;
};

}  // namespace kelvo::fakes::guest_agent
