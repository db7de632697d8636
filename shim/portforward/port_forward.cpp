/*
 * Runs a pod's port-forward listeners from start to release. For each family, a listener and its
 * redirect rule are made inside the pod's namespace, the socket is handed to the caller's
 * executor, and an accept loop proxies connections to the pod's address. IPv4 is required and
 * comes first; IPv6 is added when the pod has such an address, and its failure is only logged.
 * Rules need an awaited release, so each path that gives up a listener has to release its rule as
 * well.
 */
#include "shim/portforward/port_forward.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/log/logger.hpp"
#include "shim/network/netns.hpp"
#include "shim/portforward/tcp.hpp"

namespace kelvo::shim::portforward {

namespace asio = boost::asio;
namespace log = platform::log;
using asio::ip::tcp;
using platform::Awaitable;
using platform::Error;
using platform::Result;

namespace {

constexpr std::string_view kPortForwardLogTarget = "kelvo_sandbox_shim::portforward";

// Holds a listener and the rule that feeds it together until run_accept_loop parts them.
struct ListenerPair {
  ListenerPair(tcp::acceptor listener, IptablesRedirect redirect)
      : listener(std::move(listener)), redirect(std::move(redirect)) {}

  tcp::acceptor listener;
  IptablesRedirect redirect;
};

// One after the other, in family order.
Awaitable<void> release_redirects(std::vector<std::optional<IptablesRedirect>> redirects) {
  for (auto& redirect : redirects) {
    if (redirect) co_await std::move(*redirect).release();
  }
}

// A listener bound for a start that stopped waiting: its rule goes again.
struct ReleaseUndelivered {
  Awaitable<void> operator()(Result<BoundListener> bound) const {
    if (bound) co_await std::move(bound->redirect).release();
  }
};

// The listener made in the pod's namespace, registered with the caller's executor.
Awaitable<Result<ListenerPair>> spawn_netns_runtime(std::string netns_path, bool ipv6) {
  auto bind = [ipv6, netns_path] { return bind_listeners(ipv6, netns_path); };
  const ReleaseUndelivered undelivered{};
  auto bound = co_await network::run_in_netns(netns_path, std::move(bind), undelivered);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  tcp::acceptor listener(co_await asio::this_coro::executor);
  boost::system::error_code error;
  // The acceptor takes the descriptor so that accepts run on the caller's executor. Until
  // release() below, `bound` still owns it too.
  listener.assign(ipv6 ? tcp::v6() : tcp::v4(), bound->socket.get(), error);
  if (error) {
    // The socket closes with `bound`; its rule goes first.
    co_await std::move(bound->redirect).release();
    co_return std::unexpected(Error::os(error.value()));
  }
  // Gives up ownership without closing; otherwise the descriptor would be closed under the
  // acceptor when `bound` goes.
  bound->socket.release();
  co_return ListenerPair(std::move(listener), std::move(bound->redirect));
}

PortForward::Listener run_accept_loop(ListenerPair pair, asio::ip::address upstream,
                                      const platform::async::CancellationToken& exit_requested,
                                      platform::async::Clock& clock) {
  platform::async::CancellationToken abort;
  // Read before the listener is moved into the loop's state.
  const auto executor = pair.listener.get_executor();
  auto loop = [state = AcceptLoop(std::move(pair.listener), std::move(upstream), exit_requested, clock)]() mutable {
    return accept_loop(std::move(state));
  };
  auto task = platform::async::spawn(executor, abort, "portforward accept loop", std::move(loop));
  // The listener keeps the same token the task was spawned with, which is how stop_loops reaches
  // the loop.
  return PortForward::Listener{abort, std::move(task), std::move(pair.redirect)};
}

// The release as a task of its own, for a caller that cannot await it.
void release_detached(PortForward forward, const asio::any_io_executor& executor) {
  // The task owns the forward, so the caller may unwind at once.
  auto release = [forward = std::move(forward)]() mutable { return std::move(forward).release(); };
  // Uses a fresh token that nobody else holds, so cancelling the start does not cancel the
  // cleanup.
  platform::async::spawn(executor, platform::async::CancellationToken(), "portforward release", std::move(release));
}

}  // namespace

// Can stop the loops but not await the removal of rules; a rule still held here is logged as an
// error by its own destructor.
PortForward::~PortForward() { stop_loops(); }

void PortForward::stop_loops() {
  for (const auto& listener : listeners_) listener.abort.cancel();
}

// Not a coroutine itself: the loops are stopped and the rules taken out at the call, before the
// result is awaited. The returned coroutine owns the rules and does not refer to this object.
Awaitable<void> PortForward::release() && {
  stop_loops();
  std::vector<std::optional<IptablesRedirect>> redirects;
  for (auto& listener : listeners_) redirects.push_back(std::exchange(listener.redirect, std::nullopt));
  return release_redirects(std::move(redirects));
}

Awaitable<Result<PortForward>> start(std::string netns_path, std::optional<asio::ip::address_v4> ipv4,
                                     std::optional<asio::ip::address_v6> ipv6,
                                     platform::async::CancellationToken exit_requested, platform::async::Clock& clock) {
  asio::ip::address upstream4;
  if (ipv4) {
    upstream4 = *ipv4;
  } else if (ipv6) {
    upstream4 = *ipv6;
    log::info(kPortForwardLogTarget, "portforward: no IPv4 pod address, IPv4 listener will proxy to IPv6 {}",
              ipv6->to_string());
  } else {
    co_return std::unexpected(Error("portforward: pod has neither IPv4 nor IPv6 address"));
  }

  const auto executor = co_await asio::this_coro::executor;
  auto listener4 = co_await spawn_netns_runtime(netns_path, false);
  if (!listener4) co_return std::unexpected(std::move(listener4.error()));
  log::info(kPortForwardLogTarget, "portforward: TCP on 127.0.0.1:{} in netns, proxying to {}",
            listener4->redirect.port(), upstream4.to_string());
  std::vector<PortForward::Listener> listeners;
  // From here on a live rule exists in the pod, so a later way out must hand it on or release it.
  listeners.push_back(run_accept_loop(std::move(*listener4), upstream4, exit_requested, clock));

  if (ipv6) {
    std::optional<Result<ListenerPair>> listener6;
    // co_await is not allowed inside a catch handler, hence the detached release there.
    try {
      listener6.emplace(co_await spawn_netns_runtime(netns_path, true));
    } catch (...) {
      // A start that stops waiting still takes its IPv4 rule away again.
      release_detached(PortForward(std::move(listeners)), executor);
      throw;
    }
    // Not fatal: the IPv4 listener already runs, and the result then holds it alone.
    if (!*listener6) {
      log::error(kPortForwardLogTarget, "portforward: failed to start IPv6 proxy: {}",
                 listener6->error().to_string());
    } else {
      log::info(kPortForwardLogTarget, "portforward: TCP6 on [::1]:{} in netns, proxying to {}",
                (*listener6)->redirect.port(), ipv6->to_string());
      listeners.push_back(run_accept_loop(std::move(**listener6), *ipv6, exit_requested, clock));
    }
  }
  co_return PortForward(std::move(listeners));
}

Awaitable<Result<PortForward>> start_for(const network::SandboxNetwork& network,
                                         platform::async::CancellationToken exit_requested) {
  std::optional<asio::ip::address_v4> ipv4;
  // With a separate IPv4 egress interface the IPv4 address is withheld, so start proxies to the
  // IPv6 address instead, or fails when there is none.
  if (network.ipv4 && !network.uses_ipv4_egress_interface()) ipv4 = network.ipv4->address;
  std::optional<asio::ip::address_v6> ipv6;
  if (network.ipv6) ipv6 = network.ipv6->address;
  co_return co_await start(network.netns_path, ipv4, ipv6, std::move(exit_requested));
}

}  // namespace kelvo::shim::portforward
