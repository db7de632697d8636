#include "fakes/guest_agent/agent.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "fakes/guest_agent/methods.hpp"
#include "fakes/guest_agent/stream_openings.hpp"
#include "fakes/guest_agent/task_states.hpp"
#include "platform/async/clock.hpp"
#include "platform/ttrpc/server.hpp"

namespace kelvo::fakes::guest_agent {

namespace {

namespace asio = boost::asio;
namespace ttrpc = platform::ttrpc;
using google::protobuf::MethodDescriptor;
using platform::Awaitable;
using ttrpc::HandlerResult;
using ttrpc::RequestContext;
using ttrpc::ServerStream;

// A connection's send buffer (the kernel caps it at net.core.wmem_max).
constexpr int kSendBuffer = 4 << 20;

// What the calls of one connection share.
struct Connection {
  unsigned number;
  // A second descriptor of the connection's socket, to drop it from a handler.
  platform::fs::UniqueFd socket;
  std::shared_ptr<Script> script;
  std::shared_ptr<Controls> controls;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<Feeds> feeds;
  std::shared_ptr<WriteApplier> writes;
  std::shared_ptr<TaskStates> tasks;

  void record(const RequestContext& context, const google::protobuf::Descriptor& type, const std::string& request) {
    write(record_line(number, context, type, request));
  }
  void record_opening(const RequestContext& context) { write(opening_line(number, context)); }

 private:
  void write(const std::string& line) {
    if (!recorder) return;
    if (auto recorded = recorder->record(line); !recorded) {
      fmt::print(stderr, "fake-guest-agent: record: {}\n", recorded.error().to_string());
    }
  }
};

const ttrpc::Status kGone(ttrpc::Code::Unavailable, "connection dropped");

// The call's step, if any: a held call's is the next command for it. Waits
// its delay and carries out the actions that never answer, so it returns only
// for steps that answer or hang.
Awaitable<std::optional<Step>> begin(std::shared_ptr<Connection> connection, const MethodDescriptor* method,
                                     const RequestContext& context, const nlohmann::json& request,
                                     std::optional<Step> step) {
  if (!step) co_return step;
  if (step->action == Step::Action::Hold) {
    step = co_await connection->controls->next(method->name(), request, context.cancelled);
  }
  if (step->delay.count() > 0) co_await platform::async::real_clock().sleep(step->delay);
  switch (step->action) {
    case Step::Action::Die:
      std::fflush(nullptr);
      ::_exit(kDieStatus);
    case Step::Action::Drop:
      ::shutdown(connection->socket.get(), SHUT_RDWR);
      co_await context.cancelled.cancelled();
      break;
    case Step::Action::Answer:
    case Step::Action::Hang:
    case Step::Action::Garble:
    case Step::Action::Hold:
      break;
  }
  co_return step;
}

// The request as the script's "match" sees it.
nlohmann::json request_fields(const MethodDescriptor* method, const std::string& request) {
  return nlohmann::json(request_json(*method->input_type(), request));
}

// The one reply of a call whose requests are recorded.
Awaitable<HandlerResult<std::string>> reply(std::shared_ptr<Connection> connection, const MethodDescriptor* method,
                                            const RequestContext& context, const std::string& request) {
  const auto fields = request_fields(method, request);
  auto next = connection->script->next(method->name(), fields);
  if (!next && method->name() == "State") {
    if (auto state = connection->tasks->state(request)) co_return std::move(*state);
  }
  auto scripted = co_await begin(connection, method, context, fields, std::move(next));
  const Step step = scripted.value_or(Step());
  if (step.action == Step::Action::Garble) co_return std::string(kGarbledReply);
  if (step.action != Step::Action::Answer) {
    co_await context.cancelled.cancelled();
    co_return std::unexpected(kGone);
  }
  if (step.error) co_return std::unexpected(*step.error);
  co_return step.replies.empty() ? std::string() : step.replies.front();
}

Awaitable<HandlerResult<std::string>> answer_unary(std::shared_ptr<Connection> connection,
                                                   const MethodDescriptor* method, const RequestContext& context,
                                                   std::string request) {
  connection->record(context, *method->input_type(), request);
  auto answered = co_await reply(connection, method, context, request);
  if (answered) connection->tasks->observe(*method, request, *answered);
  // A WriteFile the script lets succeed takes effect in the stand-in's guest tree.
  if (answered && connection->writes && method->name() == "WriteFile") {
    if (auto applied = connection->writes->apply(request); !applied) {
      co_return std::unexpected(ttrpc::Status(ttrpc::Code::Internal, applied.error().to_string()));
    }
  }
  co_return answered;
}

// Records every message the client streams until it closes its side, and
// returns the first (empty when none came).
Awaitable<HandlerResult<std::string>> record_inputs(std::shared_ptr<Connection> connection,
                                                    const MethodDescriptor* method, const RequestContext& context,
                                                    ServerStream& stream) {
  std::optional<std::string> first;
  for (;;) {
    auto message = co_await stream.recv();
    if (!message) co_return std::unexpected(ttrpc::Status(ttrpc::Code::Unknown, message.error().to_string()));
    if (!*message) co_return first.value_or(std::string());
    connection->record(context, *method->input_type(), **message);
    if (!first) first = **message;
  }
}

Awaitable<HandlerResult<std::string>> answer_client_stream(std::shared_ptr<Connection> connection,
                                                           const MethodDescriptor* method,
                                                           const RequestContext& context, ServerStream& stream) {
  auto inputs = co_await record_inputs(connection, method, context, stream);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  co_return co_await reply(connection, method, context, *inputs);
}

Awaitable<HandlerResult<void>> answer_stream(std::shared_ptr<Connection> connection, const MethodDescriptor* method,
                                             const RequestContext& context, ServerStream& stream) {
  // A server-streaming call's one request arrives as the stream's first message.
  std::string request;
  if (method->client_streaming()) {
    connection->record_opening(context);
  } else {
    auto inputs = co_await record_inputs(connection, method, context, stream);
    if (!inputs) co_return std::unexpected(std::move(inputs.error()));
    request = std::move(*inputs);
  }
  const auto fields = request_fields(method, request);
  const auto scripted = connection->script->next(method->name(), fields);
  const bool held = scripted && scripted->action == Step::Action::Hold;
  auto begun = co_await begin(connection, method, context, fields, scripted);
  Step step = begun.value_or(Step());
  for (;;) {
    if (step.action == Step::Action::Garble) step.replies = {std::string(kGarbledReply)};
    for (auto& reply : step.replies) {
      auto sent = co_await stream.send(std::move(reply));
      if (!sent) co_return std::unexpected(kGone);
    }
    // A held stream takes commands until one ends it.
    if (!held || step.action != Step::Action::Answer || step.error) break;
    begun = co_await begin(connection, method, context, fields, scripted);
    step = begun.value_or(Step());
  }
  if (step.generate) {
    auto generated = co_await send_generated(stream, *step.generate);
    if (!generated) co_return std::unexpected(kGone);
  }
  if (method->client_streaming()) {
    auto inputs = co_await record_inputs(connection, method, context, stream);
    if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  } else if (!scripted && connection->feeds) {
    // An unscripted reply stream carries what the control commands feed it.
    co_return co_await connection->feeds->serve(*method, request, context, stream);
  }
  // An unscripted stream stays open, as the agent's log and event streams do.
  if (step.action == Step::Action::Hang || !scripted) {
    co_await context.cancelled.cancelled();
    co_return std::unexpected(kGone);
  }
  if (step.error) co_return std::unexpected(*step.error);
  co_return HandlerResult<void>();
}

ttrpc::Service make_service(const google::protobuf::ServiceDescriptor& descriptor,
                            const std::shared_ptr<Connection>& connection) {
  ttrpc::Service service(descriptor.full_name());
  for (int i = 0; i < descriptor.method_count(); ++i) {
    const MethodDescriptor* method = descriptor.method(i);
    auto streaming = [connection, method](const RequestContext& context, ServerStream& stream) {
      return answer_stream(connection, method, context, stream);
    };
    if (method->client_streaming() && method->server_streaming()) {
      service.bidirectional(method->name(), streaming);
    } else if (method->server_streaming()) {
      service.server_streaming(method->name(), streaming);
    } else if (method->client_streaming()) {
      service.client_streaming(method->name(),
                               [connection, method](const RequestContext& context, ServerStream& stream) {
                                 return answer_client_stream(connection, method, context, stream);
                               });
    } else {
      service.unary(method->name(), [connection, method](const RequestContext& context, std::string request) {
        return answer_unary(connection, method, context, std::move(request));
      });
    }
  }
  return service;
}

Awaitable<void> accept_loop(ttrpc::Acceptor acceptor, std::shared_ptr<Script> script,
                            std::shared_ptr<Controls> controls, std::shared_ptr<Recorder> recorder,
                            std::shared_ptr<Feeds> feeds, std::shared_ptr<WriteApplier> writes) {
  // One server per connection, so that a call can drop its own connection.
  std::list<std::unique_ptr<ttrpc::Server>> servers;
  // The guest's tasks outlive a connection, as the shim may connect again.
  auto tasks = std::make_shared<TaskStates>();
  for (unsigned number = 1;; ++number) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    servers.remove_if([](const auto& server) { return server->connection_count() == 0; });
    // Room for a generated stream to run ahead of its reader, as a guest's
    // vsock does, instead of waking after every frame.
    boost::system::error_code unsized;  // the default buffer serves as well, only slower
    socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), unsized);
    auto connection = std::make_shared<Connection>(
        Connection{number, platform::fs::UniqueFd(::dup(socket.native_handle())), script, controls, recorder, feeds,
                   writes, tasks});
    auto server = std::make_unique<ttrpc::Server>(acceptor.get_executor());
    for (const auto* descriptor : served_services()) server->register_service(make_service(*descriptor, connection));
    server->serve_connection(std::move(socket));
    servers.push_back(std::move(server));
  }
}

}  // namespace

void start_agent(ttrpc::Acceptor acceptor, std::shared_ptr<Script> script, std::shared_ptr<Controls> controls,
                 std::shared_ptr<Recorder> recorder, std::shared_ptr<Feeds> feeds,
                 std::shared_ptr<WriteApplier> writes) {
  auto executor = acceptor.get_executor();
  asio::co_spawn(executor,
                 accept_loop(std::move(acceptor), std::move(script), std::move(controls), std::move(recorder),
                             std::move(feeds), std::move(writes)),
                 asio::detached);
}

}  // namespace kelvo::fakes::guest_agent
