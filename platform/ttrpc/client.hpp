#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/async/clock.hpp"
#include "platform/ttrpc/call_options.hpp"
#include "platform/ttrpc/error.hpp"
#include "platform/ttrpc/frame.hpp"

namespace kelvo::platform::ttrpc {

namespace detail {
struct ClientCore;
class StreamSlot;
class BytesPipe;
}  // namespace detail

class ClientStream;

// One ttrpc connection, as the side that opened it. Any number of calls and
// streams share it concurrently; copies of a Client share the connection,
// which closes when the last copy (and the last stream opened on it) is gone.
// A lost connection fails every pending call; a Client never reconnects.
class Client {
 public:
  // Takes over a connected socket; the connection's reader and writer run on the socket's executor.
  explicit Client(Socket socket, async::Clock& clock = async::real_clock());

  // A unary call: sends `request` (an encoded message) and returns the
  // encoded reply. A timeout is sent to the server and enforced here too.
  Awaitable<TtrpcResult<std::string>> call(std::string_view service, std::string_view method, std::string request,
                                           CallOptions options = {});

  // Opens a streaming call. A server-streaming call sends `request` as its one input.
  Awaitable<TtrpcResult<ClientStream>> open_stream(std::string_view service, std::string_view method, StreamKind kind,
                                                   CallOptions options = {}, std::string request = {});

  // Closes the connection now; pending calls fail with LocalClosed.
  void close();
  bool closed() const;

 private:
  std::shared_ptr<detail::ClientCore> core_;
  std::shared_ptr<void> closer_;  // closes the connection when the last holder goes
};

// A message whose one bytes field went into its stream's pipe: `size` bytes to take from there.
struct PipedBytes {
  std::size_t size = 0;
};

// A message from the server: as it arrived, or with its bytes in the stream's pipe.
using StreamPiece = std::variant<std::string, PipedBytes>;

// The client's end of a streaming call.
class ClientStream {
 public:
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  // Sends one encoded message (client-streaming and bidirectional calls).
  Awaitable<TtrpcResult<void>> send(std::string message);

  // Tells the server that nothing more will be sent.
  Awaitable<TtrpcResult<void>> close_send();

  // The next encoded message from the server; nullopt once the server has
  // ended the stream. A status the server ends it with is an RpcStatus error.
  Awaitable<TtrpcResult<std::optional<std::string>>> recv();

  // The next message if it has arrived already; none otherwise, without
  // waiting. The stream's end or failure is left for recv() to report.
  std::optional<std::string> recv_queued();

  // From now on a large message that is exactly one length-delimited field 1
  // (bytes) arrives with those bytes left in a pipe, never copied into this
  // process: recv_piece() yields it as PipedBytes, whose bytes are to be read
  // from the returned descriptor before the next piece is received. Any other
  // message arrives as it is. None when no pipe could be made; then nothing changes.
  std::optional<int> pipe_bytes_field();

  // The next message or piped bytes field; nullopt once the server has ended
  // the stream, as recv() says.
  Awaitable<TtrpcResult<std::optional<StreamPiece>>> recv_piece();
  // The next one if it has arrived already, as recv_queued() says.
  std::optional<StreamPiece> recv_queued_piece();

  // Client-streaming: closes the sending side and waits for the one reply.
  Awaitable<TtrpcResult<std::string>> close_and_recv();

 private:
  friend class Client;
  ClientStream(std::shared_ptr<detail::ClientCore> core, std::shared_ptr<void> closer, std::uint32_t id,
               std::shared_ptr<detail::StreamSlot> slot);

  std::shared_ptr<detail::ClientCore> core_;
  std::shared_ptr<void> closer_;
  std::uint32_t id_ = 0;
  std::shared_ptr<detail::StreamSlot> slot_;
  std::shared_ptr<detail::BytesPipe> pipe_;
  bool send_closed_ = false;
  bool ended_ = false;  // the server's side has ended
};

}  // namespace kelvo::platform::ttrpc
