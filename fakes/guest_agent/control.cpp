/*
 * Connects held calls to the commands that release them, whichever comes first. A line read from
 * the control socket becomes either a feed item or a step, and `deliver` gives a step to the first
 * held call it matches or queues it; `next` looks through that queue before it holds a call. Both
 * search in arrival order, so no queued command ever matches a call that is still held. The two
 * lists have no lock, which is why everything must run on one thread.
 */
#include "fakes/guest_agent/control.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "fakes/guest_agent/methods.hpp"
#include "fakes/vm_monitor/server.hpp"
#include "platform/ttrpc/socket.hpp"

namespace kelvo::fakes::guest_agent {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using platform::Awaitable;
using platform::Error;

// A hold that ended without a command: the call waits for its connection to go.
Step gone_step() {
  Step step;
  step.action = Step::Action::Hang;
  return step;
}

// Takes the command by value because it removes "method" and parses what is left as a step:
// {"method": "Wait", "reply": {...}} gives "Wait" and the step {"reply": {...}}.
platform::Result<std::pair<std::string, Step>> parse_command(json command) {
  if (!command.contains("method") || !command["method"].is_string()) {
    return std::unexpected(Error("a command needs a \"method\" or a \"feed\""));
  }
  std::string name = command["method"];
  command.erase("method");
  const auto* method = find_method(name);
  if (method == nullptr) return std::unexpected(Error("no such method: " + name));
  auto step = parse_step(*method, command, false);
  if (!step) return std::unexpected(std::move(step.error()).with_context(name));
  return std::pair(std::move(name), std::move(*step));
}

// Carries out one command line: "ok" or "error: <why>".
std::string apply_command(const std::string& line, Controls& controls, Feeds& feeds) {
  // The `false` turns exceptions off: malformed text gives a discarded value, which the next line
  // answers as an error.
  json command = json::parse(line, nullptr, false);
  if (command.is_discarded() || !command.is_object()) return "error: a command is a JSON object\n";
  // A command with both "feed" and "method" is taken as a feed.
  if (command.contains("feed")) {
    auto fed = feeds.apply(command);
    return fed ? "ok\n" : "error: " + fed.error().to_string() + "\n";
  }
  auto parsed = parse_command(std::move(command));
  if (!parsed) return "error: " + parsed.error().to_string() + "\n";
  controls.deliver(parsed->first, std::move(parsed->second));
  return "ok\n";
}

Awaitable<void> serve_connection(platform::ttrpc::Socket socket, std::shared_ptr<Controls> controls,
                                 std::shared_ptr<Feeds> feeds) {
  // Outlives each pass of the loop because a read may bring in more than one line. With "{}\n{"
  // buffered, `length` is 3: the line is "{}" and "{" stays for the next read. A last line without
  // its newline is dropped when the client closes.
  std::string buffer;
  for (;;) {
    auto [error, length] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                           asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    const std::string line = buffer.substr(0, length - 1);
    buffer.erase(0, length);
    // Kept in a local because the write only refers to its bytes. The next line is read after this
    // answer is written, so answers keep the order of the commands.
    const std::string answer = apply_command(line, *controls, *feeds);
    auto [written, ignored] =
        co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (written) co_return;
  }
}

Awaitable<void> accept_commands(platform::ttrpc::Acceptor acceptor, std::shared_ptr<Controls> controls,
                                std::shared_ptr<Feeds> feeds) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // Each client gets its own coroutine, so a slow one does not delay the others; the shared
    // pointers in its frame keep both objects alive.
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), controls, feeds), asio::detached);
  }
}

}  // namespace

// Gives out one step per call. A caller that wants another must call again, and commands that
// arrive in between wait in `queued_`.
Awaitable<Step> Controls::next(std::string method, json request, platform::async::CancellationToken call_gone) {
  using namespace asio::experimental::awaitable_operators;
  const auto queued = std::find_if(queued_.begin(), queued_.end(), [&](const Command& command) {
    return command.method == method && command.step.matches(request);
  });
  if (queued != queued_.end()) {
    Step step = std::move(queued->step);
    queued_.erase(queued);
    co_return step;
  }
  auto [sender, receiver] = platform::async::oneshot<Step>();
  const auto number = ++held_count_;
  held_.push_back(Held{number, std::move(method), std::move(request), std::move(sender)});
  auto answered = co_await (receiver.receive() || call_gone.cancelled());
  if (answered.index() == 1) {
    // Looks the entry up by number instead of keeping an iterator, since `deliver` may already
    // have erased it; then nothing is removed.
    held_.remove_if([number](const Held& call) { return call.number == number; });
    co_return gone_step();
  }
  co_return std::get<0>(answered).value_or(gone_step());
}

void Controls::deliver(const std::string& method, Step command) {
  const auto held = std::find_if(held_.begin(), held_.end(), [&](const Held& call) {
    return call.method == method && command.matches(call.request);
  });
  if (held == held_.end()) {
    queued_.push_back(Command{method, std::move(command)});
    return;
  }
  // The sender is moved out first because erasing the entry would destroy it while the call still
  // waits on its receiver.
  auto answer = std::move(held->answer);
  held_.erase(held);
  std::move(answer).send(std::move(command));
}

platform::Result<void> serve_controls(const asio::any_io_executor& executor, const std::string& path,
                                      std::shared_ptr<Controls> controls, std::shared_ptr<Feeds> feeds) {
  // Listening starts before the coroutine is spawned, so a path that cannot be used is reported to
  // the caller.
  auto acceptor = vm_monitor::listen_at(executor, path);
  if (!acceptor) return std::unexpected(std::move(acceptor.error()));
  asio::co_spawn(executor, accept_commands(std::move(*acceptor), std::move(controls), std::move(feeds)),
                 asio::detached);
  return {};
}

}  // namespace kelvo::fakes::guest_agent
