#include "platform/ttrpc/wire.hpp"

#include <optional>
#include <string_view>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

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

using google::protobuf::internal::WireFormatLite;

// The payload fields' numbers: Request.payload and Response.payload.
constexpr int kRequestPayload = 3;
constexpr int kResponsePayload = 2;

// Appends the tag and length of payload field `number` of `size` bytes, whose bytes follow; nothing when it is
// empty, as protobuf leaves an empty field out.
void append_payload_head(std::string& out, int number, std::size_t size) {
  if (size == 0) return;
  out.push_back(static_cast<char>(WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)));
  for (; size >= 0x80; size >>= 7) out.push_back(static_cast<char>((size & 0x7f) | 0x80));
  out.push_back(static_cast<char>(size));
}

// Where a length-delimited field lies in an encoded message: its tag, its bytes, and the end of them.
struct FieldSpan {
  std::size_t tag = 0;
  std::size_t data = 0;
  std::size_t end = 0;
};

// The last occurrence of length-delimited field `number` in `bytes`, which is what the message holds; none when
// it is absent or the fields do not walk (the parser then has its say).
std::optional<FieldSpan> last_field(std::string_view bytes, int number) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  const std::uint32_t wanted = WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  std::optional<FieldSpan> found;
  for (;;) {
    const auto tag_at = static_cast<std::size_t>(in.CurrentPosition());
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    if (tag != wanted) {
      if (!WireFormatLite::SkipField(&in, tag)) return std::nullopt;
      continue;
    }
    std::uint32_t size = 0;
    if (!in.ReadVarint32(&size)) return std::nullopt;
    const auto data = static_cast<std::size_t>(in.CurrentPosition());
    if (!in.Skip(static_cast<int>(size))) return std::nullopt;
    found = FieldSpan{tag_at, data, data + size};
  }
  if (static_cast<std::size_t>(in.CurrentPosition()) != bytes.size()) return std::nullopt;
  return found;
}

// Parses `bytes` into `message`, with the field at `field` left out: its bytes are taken by field_bytes(). The
// fields before it and those after go in as two messages, which protobuf merges as it would their concatenation.
bool parse_around(google::protobuf::MessageLite& message, std::string_view bytes, const FieldSpan& field) {
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(field.tag))) return false;
  const auto rest = static_cast<int>(bytes.size() - field.end);
  google::protobuf::io::ArrayInputStream after(bytes.data() + field.end, rest);
  return message.MergeFromBoundedZeroCopyStream(&after, rest);
}

// The bytes of the field at `field`, moved to the front of `bytes`'s own buffer: a large payload is neither
// copied into a fresh one nor given a second allocation.
std::string field_bytes(std::string bytes, const FieldSpan& field) {
  bytes.resize(field.end);
  bytes.erase(0, field.data);
  return bytes;
}

// Parses `bytes` into `message` except for its payload, field `number`, which it returns; none when the
// message does not decode.
template <class Message>
std::optional<std::string> parse_taking_payload(Message& message, std::string bytes, int number) {
  const auto field = last_field(bytes, number);
  if (!field) {
    if (!message.ParseFromString(bytes)) return std::nullopt;
    return std::move(*message.mutable_payload());
  }
  if (!parse_around(message, bytes, *field)) return std::nullopt;
  return field_bytes(std::move(bytes), *field);
}

}  // namespace

std::string encode_request(std::string_view service, std::string_view method, std::string payload,
                           const CallOptions& options) {
  std::string bytes = encode_request_head(service, method, payload.size(), options);
  bytes += payload;
  return bytes;
}

std::string encode_request_head(std::string_view service, std::string_view method, std::size_t payload_size,
                                const CallOptions& options) {
  StackArena arena;
  auto& request = arena.make<::ttrpc::Request>();
  // Moved in: the (pointer, size) setters build a string and then copy it.
  request.set_service(std::string(service));
  request.set_method(std::string(method));
  request.set_timeout_nano(options.timeout.count());
  for (const auto& [key, value] : options.metadata) {
    auto* entry = request.add_metadata();
    entry->set_key(key);
    entry->set_value(value);
  }
  std::string head = request.SerializeAsString();
  // The payload goes last, after fields numbered above it: parsers take fields in any order.
  append_payload_head(head, kRequestPayload, payload_size);
  return head;
}

TtrpcResult<Request> decode_request(std::string bytes) {
  StackArena arena;
  auto& message = arena.make<::ttrpc::Request>();
  auto payload = parse_taking_payload(message, std::move(bytes), kRequestPayload);
  if (!payload) return std::unexpected(TtrpcError::others("request does not decode"));
  Request request{std::move(*message.mutable_service()),
                  std::move(*message.mutable_method()),
                  std::move(*payload),
                  message.timeout_nano(),
                  {}};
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
  // After the status, as protobuf orders fields.
  append_payload_head(head, kResponsePayload, payload_size);
  return head;
}

TtrpcResult<Response> decode_response(std::string bytes) {
  StackArena arena;
  auto& message = arena.make<::ttrpc::Response>();
  auto payload = parse_taking_payload(message, std::move(bytes), kResponsePayload);
  if (!payload) return std::unexpected(TtrpcError::others("response does not decode"));
  Response response;
  response.status.code = message.status().code();
  response.status.message = message.status().message();
  for (const auto& detail : message.status().details()) response.status.details.push_back(detail.SerializeAsString());
  response.payload = std::move(*payload);
  return response;
}

}  // namespace kelvo::platform::ttrpc
