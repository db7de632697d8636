#include <gtest/gtest.h>

#include "protocol/agent.pb.h"
#include "protocol/bytes_chunk.hpp"

namespace kelvo::protocol {
namespace {

namespace sr = qiz::sandboxruntime;
using namespace std::string_literals;

// The in-place decode accepts what the generated decoder accepts and finds the same bytes.
TEST(BytesChunk, AgreesWithTheGeneratedDecoder) {
  sr::ReadLogsResponse large;
  large.set_data(std::string(70000, 'x'));
  const std::string wires[] = {
      "",
      "\x0a\x05hello"s,
      "\x0a\x00"s,
      large.SerializeAsString(),
      "\x10\x05\x0a\x02hi\x1a\x03yes"s,           // other fields around it
      "\x0a\x03one\x0a\x03two"s,                  // the last one wins
      "\x08\x01"s,                                // field 1 as a varint: an unknown field
      "\x0b\x08\x01\x0c\x0a\x01z"s,               // a group before it
      "\x0a\x05" "ab"s,                           // truncated bytes
      "\x0a\x80"s,                                // truncated length
      "\x0a\x01z\x00"s,                           // a zero tag
      "\x0c"s,                                    // an end-group tag with no group
      "\x0a\x01z\x0f"s,                           // an invalid wire type
  };
  for (const auto& wire : wires) {
    SCOPED_TRACE(testing::PrintToString(wire.substr(0, 16)));
    sr::ReadLogsResponse message;
    const bool parsed = message.ParseFromString(wire);
    auto chunk = BytesChunk::decode(wire);
    ASSERT_EQ(chunk.has_value(), parsed);
    if (!chunk) continue;
    EXPECT_EQ(chunk->data(), message.data());
    const std::size_t offset = chunk->offset();
    const std::size_t size = chunk->size();
    EXPECT_EQ(std::move(*chunk).release().substr(offset, size), message.data());
  }
}

}  // namespace
}  // namespace kelvo::protocol
