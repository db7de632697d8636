/*
 * Builds protobuf reply messages by hand from a byte count and a chunk size, so large outputs need
 * no listed data. `parse_generate` accepts only a method and sizes that `send_generated` can work
 * with: the sending loop advances by `chunk` and would never end if it were 0.
 */
#include "fakes/guest_agent/generator.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace kelvo::fakes::guest_agent {

namespace {

using platform::Error;

// Field 1, length-delimited, holding `data`.
std::string data_message(std::uint64_t length) {
  static constexpr std::string_view kPattern = "0123456789abcdef";
  // The tag is (1 << 3) | 2 = 0x0a.
  std::string message(1, '\x0a');
  // Writes the length as a varint, low seven bits first, with the high bit set on every byte but
  // the last: 300 becomes ac 02. A length of 0 still writes one zero byte.
  for (std::uint64_t rest = length;; rest >>= 7) {
    const auto low = static_cast<char>(rest & 0x7f);
    if (rest < 0x80) {
      message += low;
      break;
    }
    message += static_cast<char>(low | 0x80);
  }
  message.reserve(message.size() + length);
  for (std::uint64_t i = 0; i < length; ++i) message += kPattern[i % kPattern.size()];
  return message;
}

}  // namespace

platform::Result<Generate> parse_generate(const google::protobuf::MethodDescriptor& method,
                                          const nlohmann::json& object) {
  const auto* data = method.output_type()->FindFieldByNumber(1);
  if (!method.server_streaming() || data == nullptr ||
      data->type() != google::protobuf::FieldDescriptor::TYPE_BYTES) {
    return std::unexpected(Error("\"generate\" needs a reply stream whose field 1 is bytes"));
  }
  const auto number = [&object](const char* key) -> std::optional<std::uint64_t> {
    // Negative numbers, fractions and strings all count as absent; so does 4096.0, which JSON
    // parses as a float.
    if (!object.is_object() || !object.contains(key) || !object[key].is_number_unsigned()) return std::nullopt;
    return object[key].get<std::uint64_t>();
  };
  const auto bytes = number("bytes");
  const auto chunk = number("chunk");
  // The size check refuses extra keys. "bytes" may be 0, which sends no message.
  if (!bytes || !chunk || *chunk == 0 || object.size() != 2) {
    return std::unexpected(Error("\"generate\" is {\"bytes\": N, \"chunk\": C} with C at least 1"));
  }
  return Generate(*bytes, *chunk);
}

platform::Awaitable<platform::ttrpc::TtrpcResult<void>> send_generated(platform::ttrpc::ServerStream& stream,
                                                                       Generate generate) {
  // Every whole chunk is the same message, made once and sent as it is: a guest's writer hands its buffer over.
  const auto full = std::make_shared<const std::string>(data_message(std::min(generate.chunk, generate.bytes)));
  // With 10 bytes in chunks of 4, the shared message goes out twice and a message of 2 ends the
  // stream; 8 bytes give two full messages and no empty third.
  for (std::uint64_t sent = 0; sent < generate.bytes; sent += generate.chunk) {
    const std::uint64_t length = std::min(generate.chunk, generate.bytes - sent);
    if (length < generate.chunk) co_return co_await stream.send(data_message(length));
    auto delivered = co_await stream.send(full);
    if (!delivered) co_return delivered;
  }
  co_return platform::ttrpc::TtrpcResult<void>();
}

}  // namespace kelvo::fakes::guest_agent
