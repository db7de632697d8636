#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/error.hpp"
#include "platform/ttrpc/service.hpp"
#include "protocol/bytes_chunk.hpp"
#include "protocol/context.hpp"

// Protobuf messages over the ttrpc transport: encoding and decoding with the
// error kinds and texts callers match on, typed unary calls and typed streams
// for the client side, and handler adapters for the server side.
namespace kelvo::protocol {

using platform::Awaitable;
using platform::ttrpc::TtrpcError;
using platform::ttrpc::TtrpcResult;

// The encoded message, allocated once at its final size. A message over 2 GiB
// or one the encoder refuses fails with Others and the encoder's text.
TtrpcResult<std::string> encode(const google::protobuf::MessageLite& message);

// Whether `bytes` decodes into `message`; on failure, the decoder's text.
std::optional<std::string> decode_into(google::protobuf::MessageLite& message, const std::string& bytes);

// The error as a peer's logs show it: the kind, then its payload in
// parentheses when it has one: Others("x"), Os(ENOENT), Eof.
std::string debug_text(const TtrpcError& error);

// Which text a server's UNKNOWN status carries for an error that is not a status.
enum class ErrorText { Display, Debug };

// The status a server sends for a handler's error: a status error as it is,
// anything else as UNKNOWN with the error's display or debug text.
platform::ttrpc::Status to_status(const TtrpcError& error, ErrorText text = ErrorText::Display);

// A unary call: the reply decoded, or Others "Unpack get error <decoder text>".
template <class Response>
Awaitable<TtrpcResult<Response>> unary_call(platform::ttrpc::Client& client, std::string_view service,
                                            std::string_view method, const Context& context,
                                            const google::protobuf::MessageLite& request) {
  auto payload = encode(request);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto reply = co_await client.call(service, method, std::move(*payload), context.call_options());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  Response response;
  if (auto failure = decode_into(response, *reply)) {
    co_return std::unexpected(TtrpcError::others("Unpack get error " + *failure));
  }
  co_return response;
}

namespace detail {

Awaitable<TtrpcResult<void>> send_encoded(platform::ttrpc::ClientStream& stream,
                                          const google::protobuf::MessageLite& message);

Awaitable<TtrpcResult<std::optional<BytesChunk>>> receive_bytes(platform::ttrpc::ClientStream& stream);
TtrpcResult<std::optional<BytesChunk>> receive_queued_bytes(platform::ttrpc::ClientStream& stream);

template <class Message>
Awaitable<TtrpcResult<std::optional<Message>>> receive_decoded(platform::ttrpc::ClientStream& stream) {
  auto bytes = co_await stream.recv();
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (!*bytes) co_return std::optional<Message>();
  Message message;
  if (decode_into(message, **bytes)) co_return std::unexpected(TtrpcError::others("Decode message failed."));
  co_return std::optional<Message>(std::move(message));
}

}  // namespace detail

// The messages of a server-streaming call, one at a time, then nullopt at the end.
template <class Message>
class StreamReceiver {
 public:
  explicit StreamReceiver(platform::ttrpc::ClientStream stream) : stream_(std::move(stream)) {}

  Awaitable<TtrpcResult<std::optional<Message>>> recv() { return detail::receive_decoded<Message>(stream_); }

  // For messages that carry bytes in field 1: the next one decoded in place.
  Awaitable<TtrpcResult<std::optional<BytesChunk>>> recv_bytes() { return detail::receive_bytes(stream_); }
  // The same for one that has arrived already; none, without waiting, when
  // none has (the stream's end included: recv_bytes reports it).
  TtrpcResult<std::optional<BytesChunk>> recv_queued_bytes() { return detail::receive_queued_bytes(stream_); }
  // From now on a large chunk's bytes stay in a pipe, read from the returned
  // descriptor (see ClientStream::pipe_bytes_field); such a chunk is in_pipe().
  std::optional<int> pipe_bytes() { return stream_.pipe_bytes_field(); }

 private:
  platform::ttrpc::ClientStream stream_;
};

// The sending side of a client-streaming call.
template <class Request, class Response>
class StreamSender {
 public:
  explicit StreamSender(platform::ttrpc::ClientStream stream) : stream_(std::move(stream)) {}

  // Fails with Others "Encode message failed." when the message does not encode.
  Awaitable<TtrpcResult<void>> send(const Request& message) { return detail::send_encoded(stream_, message); }

  // Closes the sending side and waits for the one reply.
  Awaitable<TtrpcResult<Response>> close_and_recv() { return finish(stream_); }

 private:
  static Awaitable<TtrpcResult<Response>> finish(platform::ttrpc::ClientStream& stream) {
    auto reply = co_await stream.close_and_recv();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    Response response;
    if (decode_into(response, *reply)) co_return std::unexpected(TtrpcError::others("Decode message failed."));
    co_return response;
  }

  platform::ttrpc::ClientStream stream_;
};

// Both directions of a bidirectional call.
template <class Send, class Receive>
class BidiStream {
 public:
  explicit BidiStream(platform::ttrpc::ClientStream stream) : stream_(std::move(stream)) {}

  Awaitable<TtrpcResult<void>> send(const Send& message) { return detail::send_encoded(stream_, message); }
  Awaitable<TtrpcResult<std::optional<Receive>>> recv() { return detail::receive_decoded<Receive>(stream_); }
  // The next message as it arrived, for a receiver that decodes it itself.
  Awaitable<TtrpcResult<std::optional<std::string>>> recv_encoded() { return stream_.recv(); }
  Awaitable<TtrpcResult<void>> close_send() { return stream_.close_send(); }

 private:
  platform::ttrpc::ClientStream stream_;
};

// Opens a streaming call and wraps it in `Typed`; a server-streaming call sends `request` first.
template <class Typed>
Awaitable<TtrpcResult<Typed>> open_typed_stream(platform::ttrpc::Client& client, std::string_view service,
                                                std::string_view method, platform::ttrpc::StreamKind kind,
                                                const Context& context,
                                                const google::protobuf::MessageLite* request = nullptr) {
  std::string payload;
  if (request != nullptr) {
    auto encoded = encode(*request);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    payload = std::move(*encoded);
  }
  auto stream = co_await client.open_stream(service, method, kind, context.call_options(), std::move(payload));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return Typed(std::move(*stream));
}

// The typed client of one service on a shared connection.
class ServiceClient {
 protected:
  ServiceClient(platform::ttrpc::Client client, std::string_view service)
      : client_(std::move(client)), service_(service) {}

  template <class Response>
  Awaitable<TtrpcResult<Response>> unary(std::string_view method, const Context& context,
                                         const google::protobuf::MessageLite& request) {
    return unary_call<Response>(client_, service_, method, context, request);
  }

  template <class Typed>
  Awaitable<TtrpcResult<Typed>> stream(std::string_view method, platform::ttrpc::StreamKind kind,
                                       const Context& context, const google::protobuf::MessageLite* request = nullptr) {
    return open_typed_stream<Typed>(client_, service_, method, kind, context, request);
  }

 private:
  platform::ttrpc::Client client_;
  std::string_view service_;
};

// A server handler for one unary method of `Impl`: decodes the request, runs
// the operation, encodes the reply, and turns errors into statuses, the
// operation's own ones with `operation_errors` text. Its own decoding and
// encoding failures carry their display text.
template <class Impl, class Request, class Response>
platform::ttrpc::UnaryHandler unary_handler(
    std::shared_ptr<Impl> impl,
    Awaitable<TtrpcResult<Response>> (Impl::*operation)(const platform::ttrpc::RequestContext&, Request),
    ErrorText operation_errors = ErrorText::Display) {
  return [impl = std::move(impl), operation, operation_errors](const platform::ttrpc::RequestContext& context,
                                                               std::string payload)
             -> Awaitable<platform::ttrpc::HandlerResult<std::string>> {
    Request request;
    if (auto failure = decode_into(request, payload)) co_return std::unexpected(to_status(TtrpcError::others(*failure)));
    auto response = co_await ((*impl).*operation)(context, std::move(request));
    if (!response) co_return std::unexpected(to_status(response.error(), operation_errors));
    auto encoded = encode(*response);
    if (!encoded) co_return std::unexpected(to_status(encoded.error()));
    co_return std::move(*encoded);
  };
}

}  // namespace kelvo::protocol
