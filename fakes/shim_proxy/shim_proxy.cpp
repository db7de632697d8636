/*
 * Serves the shim extension service over ttrpc with scripted answers. The accept loop gives every
 * connection its own server and StandIn, and all service methods lead into answer(), which records
 * the call, takes the next script step and plays it. Script and recorder are shared between
 * connections, so a step used on one connection is gone for the others.
 */
#include "fakes/shim_proxy/shim_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>

#include "fakes/guest_agent/recorder.hpp"
#include "platform/async/clock.hpp"
#include "platform/ttrpc/server.hpp"
#include "protocol/agent_ttrpc.hpp"

namespace kelvo::fakes::shim_proxy {

namespace {

namespace asio = boost::asio;
namespace sr = qiz::sandboxruntime;
namespace ttrpc = platform::ttrpc;
using guest_agent::Script;
using guest_agent::Step;
using platform::Awaitable;
using ttrpc::RequestContext;
using ttrpc::TtrpcError;
using ttrpc::TtrpcResult;

// Returned by dropped and hung calls once their context is cancelled, so that the coroutine can
// finish.
const TtrpcError kGone = TtrpcError::rpc_status(ttrpc::Status(ttrpc::Code::Unavailable, "connection dropped"));

// A failed write to the record is only printed; the call or accept it belongs to carries on.
void report(const platform::Result<void>& recorded) {
  if (!recorded) fmt::print(stderr, "fake-shim-proxy: record: {}\n", recorded.error().to_string());
}

// The extension service of one connection.
class StandIn final : public protocol::ShimProxyService {
 public:
  StandIn(unsigned number, platform::fs::UniqueFd socket, std::shared_ptr<Script> script,
          std::shared_ptr<Recorder> recorder)
      : number_(number), socket_(std::move(socket)), script_(std::move(script)), recorder_(std::move(recorder)) {}

  // protocol::ShimProxyService
  Awaitable<TtrpcResult<sr::LoadImageResponse>> load_image(const RequestContext& context,
                                                           sr::LoadImageRequest request) override {
    // The method returns answer()'s awaitable without being a coroutine itself. The request
    // therefore moves into answer() by value, while the context stays a reference that the caller
    // must keep alive until the call completes.
    return answer<sr::LoadImageResponse>(context, std::move(request));
  }
  Awaitable<TtrpcResult<sr::GetStorageStatsResponse>> get_storage_stats(const RequestContext& context,
                                                                        sr::GetStorageStatsRequest request) override {
    return answer<sr::GetStorageStatsResponse>(context, std::move(request));
  }
  Awaitable<TtrpcResult<sr::InitGuestMetadataResponse>> init_guest_metadata(
      const RequestContext& context, sr::InitGuestMetadataRequest request) override {
    return answer<sr::InitGuestMetadataResponse>(context, std::move(request));
  }
  Awaitable<TtrpcResult<sr::UpdateGuestMetadataResponse>> update_guest_metadata(
      const RequestContext& context, sr::UpdateGuestMetadataRequest request) override {
    return answer<sr::UpdateGuestMetadataResponse>(context, std::move(request));
  }
  Awaitable<TtrpcResult<sr::GetSandboxMetricsResponse>> get_sandbox_metrics(
      const RequestContext& context, sr::GetSandboxMetricsRequest request) override {
    return answer<sr::GetSandboxMetricsResponse>(context, std::move(request));
  }
  Awaitable<TtrpcResult<sr::RemoveContainerResponse>> remove_container(const RequestContext& context,
                                                                       sr::RemoveContainerRequest request) override {
    return answer<sr::RemoveContainerResponse>(context, std::move(request));
  }

 private:
  template <class Response, class Request>
  Awaitable<TtrpcResult<Response>> answer(const RequestContext& context, Request request) {
    // The encoded bytes and the descriptor let one template record and match requests of every
    // method.
    const auto encoded = request.SerializeAsString();
    // Recorded before the step is played, so calls that are dropped, hung or end the process also
    // show up.
    if (recorder_) {
      report(recorder_->record(guest_agent::record_line(number_, context, *Request::descriptor(), encoded)));
    }
    const nlohmann::json fields(guest_agent::request_json(*Request::descriptor(), encoded));
    const Step step = script_->next(context.method, fields).value_or(Step());
    // The delay comes before the action, so it also postpones a drop, a garbled reply or the
    // process's end.
    if (step.delay.count() > 0) co_await platform::async::real_clock().sleep(step.delay);
    switch (step.action) {
      case Step::Action::Die:
        // _exit() skips the flushing of stdio buffers, so it is done by hand.
        std::fflush(nullptr);
        ::_exit(guest_agent::kDieStatus);
      // shutdown() acts on the connection that both descriptors share, so the peer sees it end;
      // closing this descriptor alone would leave the server's one open.
      case Step::Action::Drop:
        ::shutdown(socket_.get(), SHUT_RDWR);
        // With the connection down there is nobody to answer, so the call waits for its
        // cancellation like a hung one.
        [[fallthrough]];
      case Step::Action::Hang:
      case Step::Action::Hold:  // no control socket here: a held call waits like a hung one
        co_await context.cancelled.cancelled();
        co_return std::unexpected(kGone);
      case Step::Action::Garble: {
        // Field number 0 is never valid: the caller cannot decode the reply.
        Response garbled;
        // Unknown fields are serialized along with the message, which is how the bad field number
        // reaches the wire.
        garbled.GetReflection()->MutableUnknownFields(&garbled)->AddVarint(0, 0);
        co_return garbled;
      }
      case Step::Action::Answer:
        break;
    }
    // A scripted error wins over any replies in the same step.
    if (step.error) co_return std::unexpected(TtrpcError::rpc_status(*step.error));
    Response response;
    // These calls have a single response, so only the first reply counts; without one the response
    // stays empty.
    if (!step.replies.empty()) response.ParseFromString(step.replies.front());
    co_return response;
  }

  // Counts from 1 and links a call's record line to the accept line of its connection.
  unsigned number_;
  platform::fs::UniqueFd socket_;  // a second descriptor of the connection, to drop it
  // Shared by all connections, as is the recorder.
  std::shared_ptr<Script> script_;
  std::shared_ptr<Recorder> recorder_;
};

// A connection the peer has not closed yet.
bool still_open(int fd) {
  // POLLRDHUP fires when the peer closes or shuts down its writing side, and errors and hangups
  // are reported unasked. Waiting input is not asked about, so unread data still counts as open.
  // The zero timeout makes this a check that does not block.
  pollfd peer{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return ::poll(&peer, 1, 0) == 0;
}

// The server takes the accepted socket, so a duplicate is kept beside it for still_open() to poll.
struct Connection {
  std::unique_ptr<ttrpc::Server> server;
  platform::fs::UniqueFd socket;
};

Awaitable<void> accept_loop(ttrpc::Acceptor acceptor, std::shared_ptr<Script> script,
                            std::shared_ptr<Recorder> recorder) {
  // One server per connection, so that a call can drop its own connection.
  std::list<Connection> connections;
  for (unsigned number = 1;; ++number) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Leaving the loop also destroys the list, and with it the server of every connection.
    if (error) co_return;
    // A peer that closed its end counts as gone even before the server has read the end.
    connections.remove_if(
        [](const Connection& c) { return c.server->connection_count() == 0 || !still_open(c.socket.get()); });
    // Written before the connection is served, so its accept line precedes its calls. The new
    // connection is not in the list yet, hence the + 1: two others still open give "open": 3.
    if (recorder) {
      nlohmann::ordered_json line{{"accept", number}, {"open", connections.size() + 1}};
      report(recorder->record(json_line(line)));
    }
    auto server = std::make_unique<ttrpc::Server>(acceptor.get_executor());
    server->register_service(protocol::create_shim_proxy(
        std::make_shared<StandIn>(number, platform::fs::UniqueFd(::dup(socket.native_handle())), script, recorder)));
    // Has to be duplicated before the socket is moved into the server. StandIn holds a separate
    // duplicate because each UniqueFd closes its own descriptor.
    platform::fs::UniqueFd watched(::dup(socket.native_handle()));
    server->serve_connection(std::move(socket));
    connections.push_back(Connection{std::move(server), std::move(watched)});
  }
}

}  // namespace

const google::protobuf::MethodDescriptor* find_method(std::string_view name) {
  // Finds the service through the file that declares one of its messages, and looks it up only
  // once.
  static const auto* service = sr::GetStorageStatsRequest::descriptor()->file()->FindServiceByName("ShimProxy");
  return service->FindMethodByName(std::string(name));
}

void start_shim_proxy(ttrpc::Acceptor acceptor, std::shared_ptr<Script> script, std::shared_ptr<Recorder> recorder) {
  // Fetched before the acceptor is moved into the coroutine.
  auto executor = acceptor.get_executor();
  asio::co_spawn(executor, accept_loop(std::move(acceptor), std::move(script), std::move(recorder)), asio::detached);
}

}  // namespace kelvo::fakes::shim_proxy
