#include "platform/ttrpc/wire.hpp"

#include <google/protobuf/arena.h>

#include "ttrpc/request.pb.h"

namespace kelvo::platform::ttrpc {

namespace {

// An arena whose first block is on the stack: the message and its fields take
// no allocation of their own (string contents past the small-string size still
// do), which is most of what one call costs beside the socket.
class StackArena {
 public:
  StackArena() : arena_(options(block_)) {}
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;

  template <class Message>
  Message& make() {
    return *google::protobuf::Arena::CreateMessage<Message>(&arena_);
  }

 private:
  static google::protobuf::ArenaOptions options(char* block) {
    google::protobuf::ArenaOptions options;
    options.initial_block = block;
    options.initial_block_size = kBlockSize;
    return options;
  }

  static constexpr std::size_t kBlockSize = 1024;
  alignas(std::max_align_t) char block_[kBlockSize];
  google::protobuf::Arena arena_;
};

// Response.payload's tag: field 2, length-delimited.
constexpr std::uint8_t kPayloadTag = (2 << 3) | 2;

}  // namespace

std::string encode_request(std::string_view service, std::string_view method, std::string payload,
                           const CallOptions& options) {
  StackArena arena;
  auto& request = arena.make<::ttrpc::Request>();
  // Moved in: the (pointer, size) setters build a string and then copy it.
  request.set_service(std::string(service));
  request.set_method(std::string(method));
  request.set_payload(std::move(payload));
  request.set_timeout_nano(options.timeout.count());
  for (const auto& [key, value] : options.metadata) {
    auto* entry = request.add_metadata();
    entry->set_key(key);
    entry->set_value(value);
  }
  return request.SerializeAsString();
}

TtrpcResult<Request> decode_request(const std::string& bytes) {
  StackArena arena;
  auto& message = arena.make<::ttrpc::Request>();
  if (!message.ParseFromString(bytes)) return std::unexpected(TtrpcError::others("request does not decode"));
  Request request{std::move(*message.mutable_service()), std::move(*message.mutable_method()),
                  std::move(*message.mutable_payload()), message.timeout_nano(), {}};
  request.metadata.reserve(message.metadata_size());
  for (auto& entry : *message.mutable_metadata()) {
    request.metadata.emplace_back(std::move(*entry.mutable_key()), std::move(*entry.mutable_value()));
  }
  return request;
}

std::string encode_response(const Status& status, std::string payload) {
  std::string bytes = encode_response_head(status, payload.size());
  bytes += payload;
  return bytes;
}

std::string encode_response_head(const Status& status, std::size_t payload_size) {
  StackArena arena;
  auto& response = arena.make<::ttrpc::Response>();
  auto* wire_status = response.mutable_status();
  wire_status->set_code(status.code);
  wire_status->set_message(status.message);
  for (const auto& detail : status.details) {
    if (!wire_status->add_details()->ParseFromString(detail)) wire_status->mutable_details()->RemoveLast();
  }
  std::string head = response.SerializeAsString();
  // The payload is field 2, after the status as protobuf orders fields, and absent when empty.
  if (payload_size > 0) {
    head.push_back(static_cast<char>(kPayloadTag));
    for (; payload_size >= 0x80; payload_size >>= 7) head.push_back(static_cast<char>((payload_size & 0x7f) | 0x80));
    head.push_back(static_cast<char>(payload_size));
  }
  return head;
}

TtrpcResult<Response> decode_response(const std::string& bytes) {
  StackArena arena;
  auto& message = arena.make<::ttrpc::Response>();
  if (!message.ParseFromString(bytes)) return std::unexpected(TtrpcError::others("response does not decode"));
  Response response;
  response.status.code = message.status().code();
  response.status.message = message.status().message();
  for (const auto& detail : message.status().details()) response.status.details.push_back(detail.SerializeAsString());
  response.payload = std::move(*message.mutable_payload());
  return response;
}

}  // namespace kelvo::platform::ttrpc
