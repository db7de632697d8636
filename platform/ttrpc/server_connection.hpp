#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ttrpc/frame.hpp"
#include "platform/ttrpc/server_state.hpp"
#include "platform/ttrpc/stream_slot.hpp"
#include "platform/ttrpc/wire.hpp"

namespace kelvo::platform::ttrpc::detail {

// One accepted connection: a reader that routes frames, a writer, and a task per call.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  ServerConnection(Socket socket, std::shared_ptr<ServerState> server);

  void start();

  // Finishes now if no call is in flight. Otherwise it finishes once the last
  // one ends and then waits for the peer to close the connection: a client
  // may still be taking in the last reply, and some report a call as failed
  // when its connection ends at that moment.
  void drain();

  // Cancels the calls and closes the socket; replies not yet written are lost.
  void close();

 private:
  class Stream;

  Awaitable<void> read_loop();
  // Starts the call a Request frame asks for; or the status to answer it with at once.
  std::optional<Status> on_request(Frame frame);
  Awaitable<void> on_data(Frame frame);
  // What a handler made of a call.
  struct CallOutcome {
    CallOutcome() = default;  // not an aggregate: it is made inside co_await

    Status status;
    std::string reply;
    bool stream_replies = false;  // a stream of replies that ended well
  };

  // One call's task: runs the call, then ends it, and its strand goes back for a later call.
  static Awaitable<void> call_task(std::shared_ptr<ServerConnection> self, std::uint32_t id,
                                   const Service::Method* method, RequestContext context, std::string payload,
                                   std::shared_ptr<StreamSlot> slot, boost::asio::any_io_executor strand);
  // Runs the call's handler and answers it; at the caller's deadline the
  // handler is abandoned and the answer is DEADLINE_EXCEEDED.
  Awaitable<void> run_call(std::uint32_t id, const Service::Method* method, RequestContext context,
                           std::string payload, std::shared_ptr<StreamSlot> slot);
  Awaitable<CallOutcome> handle_call(std::uint32_t id, const Service::Method* method, const RequestContext& context,
                                     std::string payload, std::shared_ptr<StreamSlot> slot);
  Awaitable<void> respond(std::uint32_t id, const Status& status, std::string payload = {});
  std::shared_ptr<StreamSlot> find_stream(std::uint32_t id);
  // A strand for a new call's task: one an ended call left, or a new one. Needs mutex_ held.
  boost::asio::any_io_executor take_call_strand();
  void call_ended(std::uint32_t id, boost::asio::any_io_executor strand);
  // Takes no more calls and writes the queued replies; then the socket
  // closes, or, for a connection that awaits its peer, once the peer has.
  void finish();
  void writer_ended(bool all_written);
  void peer_ended();
  bool finishing();

  Socket socket_;
  boost::asio::any_io_executor strand_;
  boost::asio::any_io_executor executor_;  // where calls run
  std::weak_ptr<ServerState> server_;
  std::shared_ptr<const ServiceTable> services_;
  async::Clock& clock_;
  async::CancellationToken token_;    // the reader and the calls
  async::CancellationToken writing_;  // the writer, which outlives them while finishing
  FrameWriter writer_;

  std::mutex mutex_;
  std::uint32_t last_id_ = 0;
  std::size_t calls_ = 0;
  bool draining_ = false;
  bool awaits_peer_ = false;  // calls were in flight when the drain began
  bool written_ = false;      // the writer has ended
  bool peer_gone_ = false;    // the reader has seen the connection's end
  enum class Phase { Open, Finishing, Closed } phase_ = Phase::Open;
  std::map<std::uint32_t, std::shared_ptr<StreamSlot>> streams_;  // calls that take Data frames
  // Strands of ended calls, for the next calls' tasks: making one allocates.
  std::vector<boost::asio::any_io_executor> idle_strands_;
};

}  // namespace kelvo::platform::ttrpc::detail
