/*
 * Finds field 1 by walking the encoded message and records its position, leaving the bytes where
 * they are.
 */
#include "protocol/bytes_chunk.hpp"

#include <climits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace kelvo::protocol {

std::optional<BytesChunk> BytesChunk::decode(std::string encoded) {
  using google::protobuf::internal::WireFormatLite;
  if (encoded.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                                               static_cast<int>(encoded.size()));
  // These stay zero when field 1 is absent, giving an empty chunk rather than a failure.
  std::size_t offset = 0;
  std::size_t size = 0;
  while (const std::uint32_t tag = input.ReadTag()) {
    if (tag == WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      std::uint32_t length = 0;
      if (!input.ReadVarint32(&length) || !input.Skip(static_cast<int>(length))) return std::nullopt;
      size = length;
      // Skip() has moved past the data, so stepping back gives its start: for 0A 03 61 62 63 the
      // position is 5 and the offset 5 - 3 = 2.
      offset = static_cast<std::size_t>(input.CurrentPosition()) - size;
    } else if (!WireFormatLite::SkipField(&input, tag)) {
      return std::nullopt;
    }
  }
  // A zero tag ends the loop too, but is no valid end of a message.
  if (!input.ConsumedEntireMessage()) return std::nullopt;
  return BytesChunk(std::move(encoded), offset, size);
}

}  // namespace kelvo::protocol
