/*
 * Serves one connection with a reader and a writer on the connection's strand, and one task per
 * call on a strand of the server's executor. The reader turns Request frames into calls and passes
 * Data frames to the slot of the call they belong to; replies from every call go out through the
 * shared writer. `mutex_` guards the call count, the open streams and the phase, and is released
 * before anything suspends or locks it again. The phase only moves forward, from Open to Finishing
 * to Closed or straight to Closed.
 */
#include "platform/ttrpc/server_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/recycled.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/strand.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/log/logger.hpp"
#include "platform/ttrpc/frame_reader.hpp"
#include "platform/ttrpc/server_log_target.hpp"

namespace kelvo::platform::ttrpc::detail {

namespace asio = boost::asio;

namespace {

// Inbound messages a streaming call may hold before the reader waits for its handler.
constexpr std::size_t kServerStreamQueue = 64;

Status invalid(std::string message) { return Status(Code::InvalidArgument, std::move(message)); }

}  // namespace

class ServerConnection::Stream final : public ServerStream {
 public:
  Stream(std::shared_ptr<ServerConnection> connection, std::uint32_t id, std::shared_ptr<StreamSlot> slot)
      : connection_(std::move(connection)), id_(id), slot_(std::move(slot)) {}

  Awaitable<TtrpcResult<std::optional<std::string>>> recv() override {
    // Makes the end permanent: once the end event has been taken, a further recv() answers empty
    // at once instead of waiting on a slot that gets no more input.
    if (ended_) co_return std::optional<std::string>();
    auto event = co_await slot_->pop();
    if (!event) co_return std::unexpected(std::move(event.error()));
    if (event->kind != Inbound::Kind::Message) {
      ended_ = true;
      co_return std::optional<std::string>();
    }
    co_return std::move(event->payload);
  }

  Awaitable<TtrpcResult<void>> send(std::string message) override {
    co_return co_await connection_->writer_.send(id_, MessageType::Data, 0, std::move(message));
  }

  Awaitable<TtrpcResult<void>> send(SharedPayload message) override {
    co_return co_await connection_->writer_.send(id_, MessageType::Data, 0, std::move(message));
  }

 private:
  std::shared_ptr<ServerConnection> connection_;
  std::uint32_t id_;
  std::shared_ptr<StreamSlot> slot_;
  bool ended_ = false;
};

// `server_` is kept weak because the server's state owns this connection through its set; a strong
// pointer back would keep both alive in a cycle. `token_` and `writing_` are siblings, so
// cancelling the first leaves the writer running.
ServerConnection::ServerConnection(Socket socket, std::shared_ptr<ServerState> server)
    : socket_(std::move(socket)),
      strand_(async::strand_on(socket_.get_executor())),
      executor_(server->executor),
      server_(server),
      services_(server->services),
      clock_(*server->options.clock),
      token_(server->token.child()),
      writing_(server->token.child()) {}

void ServerConnection::start() {
  // Both tasks hold `self`, so the connection outlives its removal from the server's set for as
  // long as either still runs.
  auto self = shared_from_this();
  async::spawn_on_strand(strand_, token_, "ttrpc server reader",
                         [self]() -> Awaitable<void> { co_await self->read_loop(); });
  async::spawn_on_strand(strand_, writing_, "ttrpc server writer", [self]() -> Awaitable<void> {
    // Ends with a write error, or once a finishing connection's queue is written.
    const auto written = co_await self->writer_.run(self->socket_);
    self->writer_ended(written.has_value());
  });
}

void ServerConnection::drain() {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    // With calls in flight the finish is left to call_ended(). With none, finish() is called
    // below, after the lock's scope, because it takes the same non-recursive mutex.
    if (calls_ > 0) {
      awaits_peer_ = true;
      return;
    }
  }
  finish();
}

void ServerConnection::finish() {
  bool stop_reading = false;
  {
    std::lock_guard lock(mutex_);
    // Makes a repeated finish harmless and keeps a closed connection from going back to Finishing.
    if (phase_ != Phase::Open) return;
    phase_ = Phase::Finishing;
    stop_reading = !awaits_peer_;
  }
  if (stop_reading) token_.cancel();
  writer_.close();  // refuses new frames; the writer still writes the queued ones
}

void ServerConnection::writer_ended(bool all_written) {
  bool close_now = true;
  {
    std::lock_guard lock(mutex_);
    written_ = true;
    // This and peer_ended() each set their own flag and read the other's under one mutex, so
    // whichever comes second closes. If the queue is written first, `peer_gone_` is false and the
    // reader closes later; if the peer left first, this closes now. A write error closes in either
    // case.
    if (all_written && awaits_peer_ && !peer_gone_) close_now = false;  // the reader closes at the peer's end
  }
  if (close_now) close();
}

void ServerConnection::peer_ended() {
  bool close_now = true;
  {
    std::lock_guard lock(mutex_);
    peer_gone_ = true;
    // In the Open phase the peer's end closes the connection at once, which cancels its running
    // calls, as nobody is left to take their replies.
    if (phase_ == Phase::Finishing && !written_) close_now = false;  // the writer closes after the queue
  }
  if (close_now) close();
}

bool ServerConnection::finishing() {
  std::lock_guard lock(mutex_);
  return phase_ != Phase::Open;
}

void ServerConnection::close() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
  }
  token_.cancel();
  writing_.cancel();
  writer_.close();
  // The socket is closed on the strand because the reader and writer use it there, while close()
  // may be called from another thread. The captured `self` keeps the connection alive until the
  // handler has run, even after remove() drops the set's reference.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.close(ignored);
    if (auto server = self->server_.lock()) server->remove(self.get());
  });
}

Awaitable<void> ServerConnection::read_loop() {
  FrameReader reader(socket_);
  for (;;) {
    auto frame = co_await reader.next();
    if (!frame) {
      if (token_.is_cancelled()) co_return;  // whoever stopped the reader closes, or finishes, the connection
      if (frame.error().kind() != TtrpcError::Kind::Eof) {
        log::debug(kServerLogTarget, "connection ends: {}", frame.error().to_string());
      }
      peer_ended();
      co_return;
    }
    if (finishing()) continue;  // no new calls; the reader only waits for the peer to close
    // Copied before the frame is moved into on_request(), since a refusal is answered on this id.
    const std::uint32_t id = frame->header.stream_id;
    switch (static_cast<MessageType>(frame->header.type)) {
      case MessageType::Request:
        if (auto refused = on_request(std::move(*frame))) co_await respond(id, *refused);
        break;
      case MessageType::Data:
        // The reader waits here while the stream's slot is full, which holds back the frames of
        // all other streams on this connection as well.
        co_await on_data(std::move(*frame));
        break;
      default:
        log::warn(kServerLogTarget, "ignored a frame of type {} on stream {}", frame->header.type,
                  frame->header.stream_id);
    }
  }
}

std::optional<Status> ServerConnection::on_request(Frame frame) {
  const std::uint32_t id = frame.header.stream_id;
  {
    std::lock_guard lock(mutex_);
    if (id % 2 == 0) return invalid("StreamID must be odd for client initiated streams");
    // Ids must rise strictly: after 5, both 3 and 5 are refused and 7 is accepted. The id is
    // recorded before the later checks, so a request refused for its size, its encoding or an
    // unknown method has still used up its id.
    if (id <= last_id_) return invalid("StreamID cannot be re-used and must increment");
    last_id_ = id;
  }
  if (frame.oversized) return oversize_status(frame.header.length);

  auto request = decode_request(std::move(frame.payload));
  if (!request) return invalid(request.error().text());
  auto service = services_->find(request->service);
  if (service == services_->end()) return Status(Code::Unimplemented, "service " + request->service);
  const Service::Method* method = service->second.find(request->method);
  if (method == nullptr) return Status(Code::Unimplemented, "method " + request->method);

  // Only a deadline cancels a call apart from its connection: a call without one shares the connection's token
  // instead of allocating and registering one of its own.
  RequestContext context{std::move(request->service),
                         std::move(request->method),
                         std::move(request->metadata),
                         std::chrono::nanoseconds(request->timeout_nano),
                         std::nullopt,
                         request->timeout_nano > 0 ? token_.child() : token_};
  // Only a positive timeout sets a deadline, and the same test above gave the context a child
  // token. run_call() relies on that pairing: it cancels the context's token on a timeout, which
  // with the shared token would stop the reader and every other call.
  if (request->timeout_nano > 0) context.deadline = clock_.now() + context.timeout;

  std::shared_ptr<StreamSlot> slot;
  if (!std::holds_alternative<UnaryHandler>(method->handler)) {
    // A fresh slot has room for these two: nothing waits.
    slot = async::make_recycled<StreamSlot>(kServerStreamQueue);
    // A payload on the request is the first input; a server-streaming call has no other.
    if (!request->payload.empty() || method->kind == StreamKind::ServerStreaming) {
      auto input = Inbound::message(std::move(request->payload));
      slot->try_push(input);
    }
    if (method->kind == StreamKind::ServerStreaming) {
      auto end = Inbound::end();
      slot->try_push(end);
    }
  }
  asio::any_io_executor strand;
  {
    // The call is counted and its slot entered before the task starts. Otherwise a quick handler
    // could reach call_ended() first, or the next Data frame could find no stream. A unary call
    // has no slot and so no entry.
    std::lock_guard lock(mutex_);
    ++calls_;
    if (slot) streams_.emplace(id, slot);
    strand = take_call_strand();
  }
  // Under the connection's token: the call's own ends the handler at its
  // deadline, and the task still answers then.
  async::start_on_strand(strand, token_, "ttrpc call",
                         call_task(shared_from_this(), id, method, std::move(context), std::move(request->payload),
                                   std::move(slot), strand));
  return std::nullopt;
}

// Static, with `self` as a parameter, so that the coroutine itself owns the connection for as long
// as the call runs.
Awaitable<void> ServerConnection::call_task(std::shared_ptr<ServerConnection> self, std::uint32_t id,
                                            const Service::Method* method, RequestContext context, std::string payload,
                                            std::shared_ptr<StreamSlot> slot, asio::any_io_executor strand) {
  // Ends the call however its task ends; the strand goes back for a later call.
  struct EndOfCall {
    ServerConnection* connection;
    std::uint32_t id;
    asio::any_io_executor strand;
    // Runs on a normal return, on an exception and when the coroutine is destroyed while
    // suspended. As a local it goes before the parameters, so `self` still holds the connection
    // here.
    ~EndOfCall() { connection->call_ended(id, std::move(strand)); }
  } const end_of_call{self.get(), id, std::move(strand)};
  co_await self->run_call(id, method, std::move(context), std::move(payload), std::move(slot));
}

asio::any_io_executor ServerConnection::take_call_strand() {
  // Reuse is possible because a strand only keeps handlers in order: should the ended task still
  // have work on it, the new call merely waits its turn.
  if (idle_strands_.empty()) return async::strand_on(executor_);
  auto strand = std::move(idle_strands_.back());
  idle_strands_.pop_back();
  return strand;
}

Awaitable<void> ServerConnection::run_call(std::uint32_t id, const Service::Method* method, RequestContext context,
                                           std::string payload, std::shared_ptr<StreamSlot> slot) {
  CallOutcome outcome;
  if (!context.deadline) {
    outcome = co_await handle_call(id, method, context, std::move(payload), std::move(slot));
  } else {
    // `context` is a parameter of this coroutine and lives in its frame, so the reference
    // handle_call() takes stays valid across the wait.
    auto in_time = co_await async::with_deadline(clock_, *context.deadline,
                                                 handle_call(id, method, context, std::move(payload), std::move(slot)));
    if (in_time) {
      outcome = std::move(*in_time);
    } else {
      // What the handler started under the call's token stops with it.
      context.cancelled.cancel();
      log::error(kServerLogTarget, "call /{}/{} timed out after {}", context.service, context.method,
                 duration_text(context.timeout));
      outcome.status = Status(Code::DeadlineExceeded, std::string(kDeadlineExceededMessage));
    }
  }
  if (outcome.stream_replies) {
    // Success ends a stream of replies with an empty closing frame instead of a Response.
    (void)co_await writer_.send(id, MessageType::Data, kFlagRemoteClosed | kFlagNoData, std::string());
  } else {
    co_await respond(id, outcome.status, std::move(outcome.reply));
  }
}

Awaitable<ServerConnection::CallOutcome> ServerConnection::handle_call(std::uint32_t id, const Service::Method* method,
                                                                       const RequestContext& context,
                                                                       std::string payload,
                                                                       std::shared_ptr<StreamSlot> slot) {
  CallOutcome outcome;
  try {
    if (auto* unary = std::get_if<UnaryHandler>(&method->handler)) {
      auto result = co_await (*unary)(context, std::move(payload));
      if (result)
        outcome.reply = std::move(*result);
      else
        outcome.status = std::move(result.error());
    } else {
      // Lives in this coroutine's frame: a handler gets it by reference and must not use it after
      // returning.
      Stream stream(shared_from_this(), id, slot);
      if (auto* collect = std::get_if<ClientStreamingHandler>(&method->handler)) {
        auto result = co_await (*collect)(context, stream);
        if (result)
          outcome.reply = std::move(*result);
        else
          outcome.status = std::move(result.error());
      } else {
        auto result = co_await std::get<StreamingHandler>(method->handler)(context, stream);
        if (result)
          outcome.stream_replies = true;
        else
          outcome.status = std::move(result.error());
      }
    }
  } catch (const boost::system::system_error& e) {
    // Passes through run_call() without a reply, and call_task() still ends the call. This catch
    // has to stand before the one for std::exception, which is a base of system_error and would
    // turn the cancellation into an Unknown status.
    if (e.code() == asio::error::operation_aborted) throw;  // cancelled: the connection is going away
    outcome.status = Status(Code::Unknown, e.what());
  } catch (const std::exception& e) {
    outcome.status = Status(Code::Unknown, e.what());
  }
  co_return outcome;
}

Awaitable<void> ServerConnection::on_data(Frame frame) {
  const std::uint32_t id = frame.header.stream_id;
  auto slot = find_stream(id);
  // Reached for a stream whose call has ended and also for a unary call's id, which is never
  // entered in the map. respond() takes the status by reference; the temporary lasts until the
  // whole co_await expression is done.
  if (!slot) co_return co_await respond(id, invalid("StreamID is no longer active"));
  if (frame.oversized) {
    slot->fail(TtrpcError::rpc_status(oversize_status(frame.header.length)));
    co_return;
  }
  // The two flags are read separately: neither set queues a message, both set queue only the end,
  // and a close without the no-data flag queues the message and then fails the stream.
  const bool closes = (frame.header.flags & kFlagRemoteClosed) != 0;
  if ((frame.header.flags & kFlagNoData) == 0) {
    const bool queued = co_await slot->push(Inbound::message(std::move(frame.payload)), clock_);
    if (!queued) co_return;
    if (closes) {
      // The close must come as its own empty frame.
      slot->fail(TtrpcError::rpc_status(invalid("data close message cannot include data")));
      co_return;
    }
  }
  if (closes) co_await slot->push(Inbound::end(), clock_);
}

Awaitable<void> ServerConnection::respond(std::uint32_t id, const Status& status, std::string payload) {
  // The payload goes out as it is, behind the Response's other bytes, instead of being copied in with them.
  std::string head = encode_response_head(status, payload.size());
  auto sent = co_await writer_.send(id, MessageType::Response, 0, std::move(head), std::move(payload));
  // Only a status error is answered again, with an empty payload so that the second frame is
  // small. Other send errors are dropped, as the writer's own end takes care of the connection.
  if (!sent && sent.error().kind() == TtrpcError::Kind::RpcStatus) {
    // The reply itself is too large: tell the caller so instead.
    (void)co_await writer_.send(id, MessageType::Response, 0, encode_response(sent.error().status(), std::string()));
  }
}

std::shared_ptr<StreamSlot> ServerConnection::find_stream(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  // Hands out a shared pointer so that on_data() can go on waiting in push() after call_ended()
  // has erased the entry.
  return it == streams_.end() ? nullptr : it->second;
}

void ServerConnection::call_ended(std::uint32_t id, asio::any_io_executor strand) {
  bool finish_now = false;
  {
    std::lock_guard lock(mutex_);
    streams_.erase(id);
    --calls_;
    idle_strands_.push_back(std::move(strand));
    // While draining, the last call triggers the finish: with two in flight, the first leaves
    // `calls_` at 1 and nothing happens, the second brings it to 0. run_call() has passed its
    // reply to the writer by then, so closing the writer to new frames does not shut that reply
    // out.
    finish_now = draining_ && calls_ == 0;
  }
  if (finish_now) finish();
}

}  // namespace kelvo::platform::ttrpc::detail
