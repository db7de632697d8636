/*
 * Runs many calls and streams over one connection. Opening a call registers a slot under a new
 * stream id, then its Request frame goes out through the shared writer. A reader loop looks up the
 * id of each incoming frame and pushes what it carries into that slot, from which the waiting
 * caller pops it; large bytes fields may go through a pipe instead, with just their size queued.
 * The stream table is shared between callers and the reader under a mutex. The first connection
 * error fails the open streams and refuses later ones.
 */
#include "platform/ttrpc/client.hpp"

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/container/flat_map.hpp>

#include "platform/async/recycled.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/strand.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/log/logger.hpp"
#include "platform/ttrpc/bytes_pipe.hpp"
#include "platform/ttrpc/frame_reader.hpp"
#include "platform/ttrpc/stream_slot.hpp"
#include "platform/ttrpc/wire.hpp"

namespace kelvo::platform::ttrpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "kelvo::platform::ttrpc::client";

// Inbound messages a stream may hold before the reader waits for its owner.
constexpr std::size_t kStreamQueue = 64;

// What a read takes beyond the frame it needs: a stream's small messages
// arrive back to back, and each read then takes many of them.
constexpr std::size_t kReadAhead = 64 * 1024;

}  // namespace

namespace detail {

struct ClientCore : std::enable_shared_from_this<ClientCore> {
  // `socket` is declared before `strand`, so the strand is made from the executor of the socket
  // already moved in.
  ClientCore(Socket s, async::Clock& c) : socket(std::move(s)), strand(async::strand_on(socket.get_executor())), clock(c) {}

  // The reader works on a copy of this entry, whose shared pointers keep the slot and pipe alive
  // even if the stream is forgotten meanwhile.
  struct Stream {
    std::shared_ptr<StreamSlot> slot;
    bool streaming = false;
    std::shared_ptr<BytesPipe> pipe;  // where its bytes fields go, once asked
  };

  // Needs a shared pointer to exist already, so it cannot run from the constructor. Both loops
  // hold the core, which therefore lives until they have ended.
  void start() {
    auto self = shared_from_this();
    async::spawn_on_strand(strand, token, "ttrpc client reader",
                           [self]() -> Awaitable<void> { co_await self->read_loop(); });
    async::spawn_on_strand(strand, token, "ttrpc client writer", [self]() -> Awaitable<void> {
      auto written = co_await self->writer.run(self->socket);
      if (!written) self->shut(written.error());
    });
  }

  // Registers a new stream; fails once the connection is gone.
  TtrpcResult<std::pair<std::uint32_t, std::shared_ptr<StreamSlot>>> open(bool streaming) {
    std::lock_guard lock(mutex);
    // Checked under the lock that shut sets it under, so no stream can slip into the table after
    // the others were failed.
    if (failure) return std::unexpected(*failure);
    const std::uint32_t id = next_id;
    // Ids go 1, 3, 5 and so on, staying odd.
    next_id += 2;
    // A plain call expects a single reply, so one place in its queue is enough.
    auto slot = async::make_recycled<StreamSlot>(streaming ? kStreamQueue : 1);
    streams.emplace(id, Stream{slot, streaming, nullptr});
    return std::pair{id, slot};
  }

  void pipe_into(std::uint32_t id, std::shared_ptr<BytesPipe> pipe) {
    std::lock_guard lock(mutex);
    // Does nothing for a stream already gone. The reader looks the entry up once per header, so a
    // frame whose header was looked up earlier still arrives in memory.
    if (auto it = streams.find(id); it != streams.end()) it->second.pipe = std::move(pipe);
  }

  void forget(std::uint32_t id) {
    std::lock_guard lock(mutex);
    // Harmless for an id that is not there, so the several paths that end a stream need not agree
    // on who removes it. Frames that come later for the id are dropped by route.
    streams.erase(id);
  }

  std::optional<Stream> find(std::uint32_t id) {
    std::lock_guard lock(mutex);
    auto it = streams.find(id);
    if (it == streams.end()) return std::nullopt;
    return it->second;
  }

  // Ends the connection with `error`: every stream fails with it, and so does every later call.
  void shut(const TtrpcError& error) {
    Streams failed;
    {
      std::lock_guard lock(mutex);
      // The first error wins: a later close, or the other loop failing in turn, changes nothing.
      if (failure) return;
      failure = error;
      // Swapped out so that the slots are failed after the mutex is let go, since code they wake
      // may call back into the core.
      failed.swap(streams);
    }
    for (auto& [id, stream] : failed) stream.slot->fail(error);
    token.cancel();
    writer.close();
    // The socket is closed on the strand its loops run on, not on the caller's thread. The
    // captured pointer keeps the core alive until then.
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket.close(ignored);
    });
  }

  Awaitable<void> read_loop() {
    FrameReader reader(socket, kReadAhead);
    for (;;) {
      // A header the buffer holds whole is taken without a coroutine's round.
      auto header = reader.buffered_header();
      if (!header) {
        auto read = co_await reader.header();
        if (!read) co_return shut(read.error());
        header = *read;
      }
      // Looked up before the payload is read, because the stream's entry decides whether the
      // payload may go into a pipe.
      auto stream = find(header->stream_id);
      // The pipe is used for Data frames that carry data and are large enough, on a stream that
      // asked for it. The rest are read into memory below.
      if (stream && stream->pipe && header->length >= FrameReader::kPipedPayload &&
          static_cast<MessageType>(header->type) == MessageType::Data && (header->flags & kFlagNoData) == 0) {
        auto piped = co_await reader.pipe_payload(*header, *stream->pipe, clock, StreamSlot::kPushPatience);
        if (!piped) co_return shut(piped.error());
        // Even then the reader may hand back a whole frame, which takes the ordinary route.
        if (auto* frame = std::get_if<Frame>(&*piped)) {
          co_await route(std::move(*frame), std::move(stream));
          continue;
        }
        co_await route_piped(*header, *stream, std::get<FrameReader::Piped>(*piped));
        continue;
      }
      auto frame = co_await reader.payload(*header);
      if (!frame) co_return shut(frame.error());
      co_await route(std::move(*frame), std::move(stream));
    }
  }

  // A Data frame whose bytes field went into the stream's pipe.
  Awaitable<void> route_piped(FrameHeader header, Stream stream, FrameReader::Piped piped) {
    const std::uint32_t id = header.stream_id;
    // A full pipe costs this stream alone; the loop goes on with the next frame for the others.
    if (piped.no_room) {
      forget(id);
      stream.slot->fail(TtrpcError::others("stream buffer full"));
      co_return;
    }
    // Queues the size, not the bytes. Since the bytes entered the pipe first and sizes are queued
    // in frame order, the owner knows how many to take out for this message.
    const bool queued = co_await stream.slot->push(detail::Inbound::piped(piped.size), clock);
    if (!queued) {
      forget(id);
      co_return;
    }
    // The frame may be the last one as well, so the end is queued behind its data.
    if ((header.flags & kFlagRemoteClosed) != 0) co_await stream.slot->push(detail::Inbound::end(), clock);
  }

  // `stream` is the frame's, as found when its header came in.
  Awaitable<void> route(Frame frame, std::optional<Stream> stream) {
    const std::uint32_t id = frame.header.stream_id;
    if (!stream) {
      log::debug(kLogTarget, "dropped a frame of type {} for stream {}, which is not open", frame.header.type, id);
      co_return;
    }
    auto end_with = [&](TtrpcError error) {
      forget(id);
      stream->slot->fail(std::move(error));
    };
    // An oversized frame fails its own stream with a status built from the announced length; the
    // connection stays up.
    if (frame.oversized) co_return end_with(TtrpcError::rpc_status(oversize_status(frame.header.length)));

    switch (static_cast<MessageType>(frame.header.type)) {
      case MessageType::Response: {
        auto response = decode_response(std::move(frame.payload));
        if (!response) co_return end_with(std::move(response.error()));
        // A Response is the last frame a stream takes, so the id is removed before the push, which
        // may wait. A further frame for it finds no stream.
        forget(id);
        co_await stream->slot->push(detail::Inbound::reply(std::move(response->status), std::move(response->payload)),
                                    clock);
        // Anything popped after the reply gets RemoteClosed, which recv_piece turns into a plain
        // end of the stream.
        stream->slot->fail(TtrpcError::remote_closed());
        co_return;
      }
      case MessageType::Data: {
        // A plain call's slot has room for its reply and no use for messages, so Data ends the
        // call with an error.
        if (!stream->streaming) co_return end_with(TtrpcError::others("received data from non-streaming server"));
        const bool closes = (frame.header.flags & kFlagRemoteClosed) != 0;
        if ((frame.header.flags & kFlagNoData) == 0) {
          // When the slot does not take the message the stream is forgotten, and an end carried by
          // the same frame is not queued either.
          const bool queued = co_await stream->slot->push(detail::Inbound::message(std::move(frame.payload)), clock);
          if (!queued) {
            forget(id);
            co_return;
          }
        }
        if (closes) co_await stream->slot->push(detail::Inbound::end(), clock);
        co_return;
      }
      // A server does not send requests to a client, so this shares the warning below with type
      // values the switch does not know. The stream is left as it was.
      case MessageType::Request:
        break;
    }
    log::warn(kLogTarget, "dropped a frame of unexpected type {} on stream {}", frame.header.type, id);
  }

  Socket socket;
  asio::any_io_executor strand;
  async::Clock& clock;
  FrameWriter writer;
  async::CancellationToken token;

  // Guards `streams`, `next_id` and `failure`. It is not held across a co_await, nor while a slot
  // is pushed to or failed.
  std::mutex mutex;
  // Ids only grow, so a new stream goes at the end: no allocation per call once it has room.
  using Streams = boost::container::flat_map<std::uint32_t, Stream>;
  Streams streams;
  std::uint32_t next_id = 1;
  // Set once by shut and never cleared; having a value is what makes the connection count as
  // closed.
  std::optional<TtrpcError> failure;
};

}  // namespace detail

namespace {

// Takes the slot by value so that it outlives the wait even when its stream is forgotten. An event
// other than a reply becomes RemoteClosed, and a reply with a bad status becomes that status as an
// error.
Awaitable<TtrpcResult<std::string>> await_reply(std::shared_ptr<detail::StreamSlot> slot) {
  auto event = co_await slot->pop();
  if (!event) co_return std::unexpected(std::move(event.error()));
  if (event->kind != detail::Inbound::Kind::Reply) co_return std::unexpected(TtrpcError::remote_closed());
  if (!event->status.ok()) co_return std::unexpected(TtrpcError::rpc_status(std::move(event->status)));
  co_return std::move(event->payload);
}

// Writes a call's Request frame. Not a coroutine: its arguments are used before it returns. The payload goes out
// as it is, behind the Request's other bytes, instead of being copied in with them.
Awaitable<TtrpcResult<void>> send_request(FrameWriter& writer, std::uint32_t id, std::uint8_t flags,
                                          std::string_view service, std::string_view method, std::string payload,
                                          const CallOptions& options) {
  // The payload's size is needed here because the head must announce a field whose bytes follow
  // separately.
  std::string head = encode_request_head(service, method, payload.size(), options);
  return writer.send(id, MessageType::Request, flags, std::move(head), std::move(payload));
}

// The reply, within `timeout`; the stream is dropped when the time is up. Apart
// from Client::call so that its frame stays small enough for Asio to recycle.
Awaitable<TtrpcResult<std::string>> await_reply_within(std::shared_ptr<detail::ClientCore> core, std::uint32_t id,
                                                       std::shared_ptr<detail::StreamSlot> slot,
                                                       std::chrono::nanoseconds timeout) {
  // Two results are nested: the outer one says whether the time sufficed, the inner one is the
  // call's own. The time runs from here, after the request was sent.
  auto reply = co_await async::with_timeout(core->clock, timeout, await_reply(std::move(slot)));
  if (reply) co_return std::move(*reply);
  // Without this the entry would stay in the table; with it, a late reply is dropped by route.
  core->forget(id);
  co_return std::unexpected(
      TtrpcError::rpc_status(Status(Code::DeadlineExceeded, "call timed out after " + duration_text(timeout))));
}

}  // namespace

Client::Client(Socket socket, async::Clock& clock)
    : core_(std::make_shared<detail::ClientCore>(std::move(socket), clock)) {
  core_->start();
  // The deleter runs when the last copy goes, even though the pointer is null. Clients, streams
  // and running calls hold copies, so the connection closes after the last of them. The core's
  // destructor could not do this, since the loops keep the core alive.
  closer_ = std::shared_ptr<void>(nullptr, [core = core_](void*) { core->shut(TtrpcError::local_closed()); });
}

void Client::close() { core_->shut(TtrpcError::local_closed()); }

bool Client::closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->failure.has_value();
}

Awaitable<TtrpcResult<std::string>> Client::call(std::string_view service, std::string_view method,
                                                 std::string request, CallOptions options) {
  // The coroutine holds its own core and closer, so the connection stays open for this call even
  // if the Client is destroyed while it waits.
  auto core = core_;
  auto closer = closer_;
  auto opened = core->open(false);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const std::uint32_t id = opened->first;

  auto sent = co_await send_request(core->writer, id, 0, service, method, std::move(request), options);
  if (!sent) {
    core->forget(id);
    co_return std::unexpected(std::move(sent.error()));
  }
  // One awaited reply, whichever way it is waited for: each co_await's result takes room in this frame.
  auto reply = options.timeout <= std::chrono::nanoseconds::zero()
                   ? await_reply(std::move(opened->second))
                   : await_reply_within(std::move(core), id, std::move(opened->second), options.timeout);
  co_return co_await std::move(reply);
}

Awaitable<TtrpcResult<ClientStream>> Client::open_stream(std::string_view service, std::string_view method,
                                                         StreamKind kind, CallOptions options, std::string request) {
  auto core = core_;
  auto opened = core->open(true);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto [id, slot] = std::move(*opened);
  // Made before the request is sent, so that a failed send forgets the id through the destructor.
  ClientStream stream(core, closer_, id, slot);

  // The flags say whether more input follows as Data frames.
  const std::uint8_t flags = kind == StreamKind::ServerStreaming ? kFlagRemoteClosed : kFlagRemoteOpen;
  auto sent = co_await send_request(core->writer, id, flags, service, method, std::move(request), options);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The request already carried the closing flag, so send now fails with LocalClosed and
  // close_send writes no second closing frame.
  if (kind == StreamKind::ServerStreaming) stream.send_closed_ = true;
  co_return stream;
}

ClientStream::ClientStream(std::shared_ptr<detail::ClientCore> core, std::shared_ptr<void> closer, std::uint32_t id,
                           std::shared_ptr<detail::StreamSlot> slot)
    : core_(std::move(core)), closer_(std::move(closer)), id_(id), slot_(std::move(slot)) {}

// Moving empties the source's `core_`, which is how its destructor knows that the stream is no
// longer its to forget.
ClientStream::ClientStream(ClientStream&&) noexcept = default;

ClientStream& ClientStream::operator=(ClientStream&& other) noexcept {
  if (this != &other) {
    // The stream being replaced must leave the table before its core and id are overwritten.
    // Without the self-assignment test above, this would drop the very stream being kept.
    if (core_) core_->forget(id_);
    core_ = std::move(other.core_);
    closer_ = std::move(other.closer_);
    id_ = other.id_;
    slot_ = std::move(other.slot_);
    pipe_ = std::move(other.pipe_);
    send_closed_ = other.send_closed_;
    ended_ = other.ended_;
  }
  return *this;
}

ClientStream::~ClientStream() {
  // Removes the stream on this side and sends nothing to the server. `closer_` goes after this,
  // and the connection with it when it was the last copy.
  if (core_) core_->forget(id_);
}

Awaitable<TtrpcResult<void>> ClientStream::send(std::string message) {
  if (send_closed_) co_return std::unexpected(TtrpcError::local_closed());
  co_return co_await core_->writer.send(id_, MessageType::Data, 0, std::move(message));
}

Awaitable<TtrpcResult<void>> ClientStream::close_send() {
  if (send_closed_) co_return TtrpcResult<void>{};
  // Set before the wait, so a second call meanwhile returns success without another frame. The
  // no-data flag marks the frame as a bare end, not an empty message.
  send_closed_ = true;
  co_return co_await core_->writer.send(id_, MessageType::Data, kFlagRemoteClosed | kFlagNoData, std::string());
}

Awaitable<TtrpcResult<std::optional<std::string>>> ClientStream::recv() {
  auto piece = co_await recv_piece();
  if (!piece) co_return std::unexpected(std::move(piece.error()));
  // An empty optional is the normal end of the stream, distinct from an empty message and from an
  // error.
  if (!*piece) co_return std::optional<std::string>();
  if (auto* message = std::get_if<std::string>(&**piece)) co_return std::move(*message);
  co_return std::unexpected(TtrpcError::others("a message's bytes are in the stream's pipe"));
}

std::optional<std::string> ClientStream::recv_queued() {
  // No value means either that the stream has ended or that no message is ready; recv tells the
  // two apart.
  if (ended_) return std::nullopt;
  auto event = slot_->try_pop_message();
  if (!event) return std::nullopt;
  return std::move(event->payload);
}

std::optional<int> ClientStream::pipe_bytes_field() {
  // The first call makes the pipe and later ones return the same descriptor. It still belongs to
  // the pipe, so the caller must not close it or use it after the stream is gone. When no pipe can
  // be had, messages keep coming in memory.
  if (!pipe_) {
    auto pipe = detail::BytesPipe::open(core_->socket.get_executor());
    if (!pipe) return std::nullopt;
    core_->pipe_into(id_, pipe);
    pipe_ = std::move(pipe);
  }
  return pipe_->read_fd();
}

namespace {

std::optional<StreamPiece> piece_of(detail::Inbound& event) {
  // The size tells the caller how many bytes to take from the pipe for this message, before those
  // of the next.
  if (event.kind == detail::Inbound::Kind::Piped) return StreamPiece(PipedBytes{event.size});
  return StreamPiece(std::move(event.payload));
}

}  // namespace

Awaitable<TtrpcResult<std::optional<StreamPiece>>> ClientStream::recv_piece() {
  // A stream that has ended keeps answering "ended".
  if (ended_) co_return std::optional<StreamPiece>();
  auto event = co_await slot_->pop();
  if (!event) {
    if (event.error().kind() == TtrpcError::Kind::RemoteClosed) co_return std::optional<StreamPiece>();
    co_return std::unexpected(std::move(event.error()));
  }
  if (event->kind == detail::Inbound::Kind::Message || event->kind == detail::Inbound::Kind::Piped) {
    co_return piece_of(*event);
  }
  // Whatever is not a message is final. The mark is set before the status is looked at, so a bad
  // status is reported once and the next call answers with the end.
  ended_ = true;
  if (!event->status.ok()) co_return std::unexpected(TtrpcError::rpc_status(std::move(event->status)));
  co_return std::optional<StreamPiece>();
}

std::optional<StreamPiece> ClientStream::recv_queued_piece() {
  if (ended_) return std::nullopt;
  auto event = slot_->try_pop_message(true);
  if (!event) return std::nullopt;
  return piece_of(*event);
}

Awaitable<TtrpcResult<std::string>> ClientStream::close_and_recv() {
  // Works after an earlier close_send too, which then returns success at once. The wait for the
  // reply has no time limit here.
  if (auto closed = co_await close_send(); !closed) co_return std::unexpected(std::move(closed.error()));
  co_return co_await await_reply(slot_);
}

}  // namespace kelvo::platform::ttrpc
