/*
 * Turns protobuf messages into ttrpc payloads and back, and ttrpc errors into texts and statuses.
 * Outgoing stream messages pass through encode, while incoming pieces become a BytesChunk whether
 * they arrive as a string or stay in a pipe. Failures travel as values in the result, apart from
 * an empty optional, which means that there is no chunk to hand over.
 */
#include "protocol/typed_ttrpc.hpp"

#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "shared-types/quoted.hpp"

namespace kelvo::protocol {

TtrpcResult<std::string> encode(const google::protobuf::MessageLite& message) {
  // This call also caches the sizes of nested messages, which the serializer below reads back, so
  // the message must not change between the two.
  const std::size_t size = message.ByteSizeLong();
  // 2,147,483,647 bytes still pass; one more is refused before the buffer is allocated.
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(TtrpcError::others(
        fmt::format("{} exceeded maximum protobuf size of 2GB: {}", message.GetTypeName(), size)));
  }
  std::string bytes(size, '\0');
  if (!message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(bytes.data()))) {
    return std::unexpected(TtrpcError::others(fmt::format("failed to encode {}", message.GetTypeName())));
  }
  return bytes;
}

std::optional<std::string> decode_into(google::protobuf::MessageLite& message, const std::string& bytes) {
  if (message.ParseFromString(bytes)) return std::nullopt;
  // Parsing also fails when required fields are missing; those are listed by name, and other
  // failures get the fixed text. The message may be left partly filled.
  return fmt::format("failed to decode {}: {}", message.GetTypeName(),
                     message.IsInitialized() ? "malformed or not UTF-8" : message.InitializationErrorString());
}

std::string debug_text(const TtrpcError& error) {
  using Kind = TtrpcError::Kind;
  switch (error.kind()) {
    case Kind::Socket: return "Socket(" + shared_types::quoted(error.text()) + ")";
    case Kind::RpcStatus: return "RpcStatus(" + error.status().debug_text() + ")";
    case Kind::Os: {
      // glibc returns null for a number it has no name for, and the number is then printed itself,
      // as in Os(9999).
      const char* name = ::strerrorname_np(error.os_error());
      return fmt::format("Os({})", name != nullptr ? std::string(name) : std::to_string(error.os_error()));
    }
    case Kind::LocalClosed: return "LocalClosed";
    case Kind::RemoteClosed: return "RemoteClosed";
    case Kind::Eof: return "Eof";
    case Kind::Others: return "Others(" + shared_types::quoted(error.text()) + ")";
  }
  return {};
}

platform::ttrpc::Status to_status(const TtrpcError& error, ErrorText text) {
  if (error.kind() == TtrpcError::Kind::RpcStatus) return error.status();
  return platform::ttrpc::Status(platform::ttrpc::Code::Unknown,
                                 text == ErrorText::Debug ? debug_text(error) : error.to_string());
}

namespace detail {

// Both parameters are references held by the coroutine, so the stream and the message must outlive
// the awaited call.
Awaitable<TtrpcResult<void>> send_encoded(platform::ttrpc::ClientStream& stream,
                                          const google::protobuf::MessageLite& message) {
  auto encoded = encode(message);
  // The encoder's own text is replaced by a fixed one here, whereas unary_call passes it on.
  if (!encoded) co_return std::unexpected(TtrpcError::others("Encode message failed."));
  co_return co_await stream.send(std::move(*encoded));
}

namespace {

TtrpcResult<std::optional<BytesChunk>> decode_bytes(std::string bytes) {
  auto chunk = BytesChunk::decode(std::move(bytes));
  if (!chunk) return std::unexpected(TtrpcError::others("Decode message failed."));
  return chunk;
}

TtrpcResult<std::optional<BytesChunk>> chunk_of(platform::ttrpc::StreamPiece piece) {
  // A piped piece carries only a size, so there is nothing to decode; the other kind holds the
  // encoded message.
  if (const auto* piped = std::get_if<platform::ttrpc::PipedBytes>(&piece)) return BytesChunk::piped(piped->size);
  return decode_bytes(std::get<std::string>(std::move(piece)));
}

}  // namespace

Awaitable<TtrpcResult<std::optional<BytesChunk>>> receive_bytes(platform::ttrpc::ClientStream& stream) {
  auto piece = co_await stream.recv_piece();
  if (!piece) co_return std::unexpected(std::move(piece.error()));
  // The result has two layers, an error outside and an end of stream inside, and both must be
  // ruled out before the double dereference below.
  if (!*piece) co_return std::optional<BytesChunk>();
  co_return chunk_of(std::move(**piece));
}

TtrpcResult<std::optional<BytesChunk>> receive_queued_bytes(platform::ttrpc::ClientStream& stream) {
  auto piece = stream.recv_queued_piece();
  if (!piece) return std::optional<BytesChunk>();
  return chunk_of(std::move(*piece));
}

}  // namespace detail

}  // namespace kelvo::protocol
