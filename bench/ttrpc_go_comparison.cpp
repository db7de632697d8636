#include "bench/ttrpc_go_comparison.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bench/ttrpc_echo.hpp"
#include "platform/process/child.hpp"
#include "platform/process/read.hpp"
#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/server.hpp"
#include "platform/ttrpc/socket.hpp"

namespace kelvo::bench {
namespace {

namespace asio = boost::asio;
namespace process = platform::process;
namespace ttrpc = platform::ttrpc;
using platform::Awaitable;

// Each figure is the median of this many runs, a run being a fixed number of calls.
constexpr int kRuns = 21;
constexpr std::array<std::size_t, 3> kPayloadSizes{0, 1024, 64 * 1024};

int calls_per_run(std::size_t payload_size) { return payload_size > 4096 ? 400 : 2000; }

enum class Side { Go, Ours };

std::string_view name(Side side) { return side == Side::Go ? "go" : "ours"; }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

template <class T>
T checked(platform::Result<T> result, std::string_view what) {
  if (!result) fail(fmt::format("{}: {}", what, result.error().to_string()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Where the processes run, taken from this program's own CPUs (run it under `taskset -c A,B`): both servers on
// the first, every client (the Go client's process and ours, in this one) on the second. Each server so has one
// CPU of its own, the same for both: the Go runtime sizes GOMAXPROCS to the CPUs it may use, so the Go server runs
// Go code on one thread as ours runs its io_context on one, and a request wakes either across the same two CPUs.
// Unpinned, where the scheduler put each side's threads on a shared machine decided the figures.
struct Placement {
  int server_cpu;
  int client_cpu;
};

Placement placement() {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (::sched_getaffinity(0, sizeof own, &own) != 0) fail("sched_getaffinity");
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
  }
  return {cpus.front(), cpus.back()};
}

// Moves this thread, and so the processes it starts from now on, to `cpu`.
void run_on(int cpu) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(cpu, &cpus);
  if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) fail("sched_setaffinity");
}

// The command that serves the echo service at `socket`: the Go peer, this program, or this program's minimal server.
enum class Server { Go, Ours, Minimal };

std::vector<std::string> server_command(Server server, const std::filesystem::path& go_peer,
                                        const std::filesystem::path& self, const std::filesystem::path& socket) {
  switch (server) {
    case Server::Go:
      return {go_peer.string(), "serve", socket.string()};
    case Server::Ours:
      return {self.string(), "--serve-echo=" + socket.string()};
    case Server::Minimal:
      return {self.string(), "--serve-minimal=" + socket.string()};
  }
  return {};
}

// A server process that has said "ready".
Awaitable<process::Child> start_server(std::vector<std::string> arguments, const Placement& placed) {
  process::Command command(std::move(arguments));
  command.in = process::Stdio::null();
  command.out = process::Stdio::pipe();
  const auto executor = co_await asio::this_coro::executor;
  run_on(placed.server_cpu);
  auto spawned = process::spawn(executor, command);
  run_on(placed.client_cpu);
  process::Child child = checked(std::move(spawned), "start the echo server");
  process::Pipe out = *child.take_stdout();
  std::string line;
  boost::system::error_code ec;
  co_await asio::async_read_until(out, asio::dynamic_buffer(line), '\n', asio::redirect_error(asio::use_awaitable, ec));
  if (ec || line != "ready\n") fail(fmt::format("an echo server did not start: {}", line));
  co_return child;
}

Awaitable<void> stop(process::Child& server) {
  checked(server.kill(SIGTERM), "stop the echo server");
  checked(co_await server.wait(), "reap the echo server");
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// One run of the Go client, in a process of its own; nanoseconds per call.
Awaitable<double> go_client_run(const std::filesystem::path& go_peer, const std::filesystem::path& socket,
                                std::size_t payload_size) {
  process::Command command({go_peer.string(), "call", socket.string(), std::to_string(payload_size), "1",
                            std::to_string(calls_per_run(payload_size))});
  const process::Output output = checked(co_await process::output(std::move(command), 4096), "run the Go client");
  if (!output.status.success()) fail("the Go client failed: " + output.err);
  co_return std::strtod(output.out.c_str(), nullptr);
}

// Our client, in this process, on one connection kept for every run.
class OurClient {
 public:
  static Awaitable<OurClient> connect(const std::filesystem::path& socket, std::size_t payload_size) {
    ttrpc::Socket connection(co_await asio::this_coro::executor);
    co_await connection.async_connect(asio::local::stream_protocol::endpoint(socket.string()), asio::use_awaitable);
    OurClient client(std::move(connection), payload_size);
    // Calls before timing: the first ones pay for lazy set-up on both sides, as the Go client's do.
    for (int i = 0; i < 100; ++i) co_await client.once();
    co_return client;
  }

  // One run; nanoseconds per call.
  Awaitable<double> run() {
    const int calls = calls_per_run(payload_size_);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) co_await once();
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    co_return elapsed.count() / calls;
  }

  void close() { client_.close(); }

 private:
  OurClient(ttrpc::Socket connection, std::size_t payload_size)
      : client_(std::move(connection)),
        payload_size_(payload_size),
        request_(echo_message(payload_size).SerializeAsString()) {}

  Awaitable<void> once() {
    auto bytes = co_await client_.call(kEchoService, kEchoMethod, request_);
    if (!bytes) fail("echo call: " + bytes.error().to_string());
    if (!reply_.ParseFromString(*bytes) || reply_.payload().size() != payload_size_) fail("echo reply does not match");
  }

  ttrpc::Client client_;
  std::size_t payload_size_;
  std::string request_;
  EchoMessage reply_;
};

// Nanoseconds per call, by client and server, and of the Go client against the minimal server.
struct Timings {
  std::array<std::array<double, 2>, 2> ns{};
  double go_to_minimal = 0;
};

// Every server serves at once, and each run times every pairing one after the other, so a change in the
// machine's load reaches every pairing alike instead of only those timed while it lasted.
Awaitable<Timings> time_pairings(const Placement& placed, const std::filesystem::path& go_peer,
                                 const std::filesystem::path& self, const std::filesystem::path& directory,
                                 std::size_t payload_size) {
  constexpr std::array<Side, 2> kSides{Side::Go, Side::Ours};
  std::array<std::filesystem::path, 2> sockets;
  std::vector<process::Child> servers;
  std::vector<OurClient> our_clients;
  for (Side server_side : kSides) {
    const auto s = static_cast<std::size_t>(server_side);
    sockets[s] = directory / fmt::format("{}.sock", name(server_side));
    const Server server = server_side == Side::Go ? Server::Go : Server::Ours;
    servers.push_back(co_await start_server(server_command(server, go_peer, self, sockets[s]), placed));
    our_clients.push_back(co_await OurClient::connect(sockets[s], payload_size));
  }
  const std::filesystem::path minimal_socket = directory / "minimal.sock";
  servers.push_back(co_await start_server(server_command(Server::Minimal, go_peer, self, minimal_socket), placed));
  std::array<std::array<std::vector<double>, 2>, 2> runs;
  std::vector<double> minimal_runs;
  for (int run = 0; run < kRuns; ++run) {
    for (Side server_side : kSides) {
      const auto s = static_cast<std::size_t>(server_side);
      runs[static_cast<std::size_t>(Side::Go)][s].push_back(co_await go_client_run(go_peer, sockets[s], payload_size));
      runs[static_cast<std::size_t>(Side::Ours)][s].push_back(co_await our_clients[s].run());
    }
    minimal_runs.push_back(co_await go_client_run(go_peer, minimal_socket, payload_size));
  }
  for (OurClient& client : our_clients) client.close();
  for (process::Child& server : servers) co_await stop(server);
  for (const auto& socket : sockets) std::filesystem::remove(socket);
  std::filesystem::remove(minimal_socket);
  Timings timings;
  for (std::size_t client = 0; client < 2; ++client) {
    for (std::size_t server = 0; server < 2; ++server) {
      timings.ns[client][server] = median(std::move(runs[client][server]));
    }
  }
  timings.go_to_minimal = median(std::move(minimal_runs));
  co_return timings;
}

std::string size_label(std::size_t bytes) {
  return bytes >= 1024 ? fmt::format("{}k", bytes / 1024) : fmt::format("{}b", bytes);
}

// The script beside this file builds the peer offline, once per machine, and prints its path.
Awaitable<std::filesystem::path> build_go_peer() {
  process::Command command({KELVO_BENCH_SOURCE_DIR "/build-ttrpc-go-peer"});
  const process::Output output =
      checked(co_await process::output(std::move(command), 1 << 20), "build the Go ttrpc peer");
  if (!output.status.success()) fail("build-ttrpc-go-peer failed: " + output.err);
  std::string path = output.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  co_return path;
}

Awaitable<void> compare(std::optional<std::filesystem::path> given_peer, std::filesystem::path self) {
  // Not a conditional expression around the co_await: g++ 12 destroys its result twice.
  std::filesystem::path go_peer;
  if (given_peer) {
    go_peer = *given_peer;
  } else {
    go_peer = co_await build_go_peer();
  }
  std::string directory = (std::filesystem::temp_directory_path() / "kelvo-bench-XXXXXX").string();
  if (::mkdtemp(directory.data()) == nullptr) fail("mkdtemp");
  const Placement placed = placement();
  run_on(placed.client_cpu);
  fmt::print(
      "\nttrpc against the Go library ({}), median of {} runs (each run times every pairing in turn), us per "
      "call (client -> server), servers on CPU {}, clients on CPU {}; minimal: a blocking server that only reads, "
      "decodes and answers:\n",
      go_peer.string(), kRuns, placed.server_cpu, placed.client_cpu);
  fmt::print("  {:>6}  {:>9}  {:>10}  {:>11}  {:>10}  {:>12}\n", "size", "go->go", "go->ours", "go->minimal",
             "ours->go", "ours->ours");
  constexpr auto go = static_cast<std::size_t>(Side::Go);
  constexpr auto ours = static_cast<std::size_t>(Side::Ours);
  std::vector<std::pair<std::string, Timings>> rows;
  for (std::size_t size : kPayloadSizes) {
    const Timings timings = co_await time_pairings(placed, go_peer, self, directory, size);
    const auto& ns = timings.ns;
    fmt::print("  {:>6}  {:9.2f}  {:10.2f}  {:11.2f}  {:10.2f}  {:12.2f}\n", size_label(size), ns[go][go] / 1e3,
               ns[go][ours] / 1e3, timings.go_to_minimal / 1e3, ns[ours][go] / 1e3, ns[ours][ours] / 1e3);
    rows.emplace_back(size_label(size), timings);
  }
  std::filesystem::remove_all(directory);
  // Our server under the Go client against the Go server under it; our pair against the Go pair. The minimal
  // server's line is a server with nothing of its own to cut under the Go client.
  for (const auto& [label, timings] : rows) {
    const auto& ns = timings.ns;
    fmt::print("ratio ttrpc_server_under_go_client_{} {:.3f}\n", label, ns[go][ours] / ns[go][go]);
    fmt::print("ratio ttrpc_ours_to_ours_vs_go_to_go_{} {:.3f}\n", label, ns[ours][ours] / ns[go][go]);
    fmt::print("reference ttrpc_minimal_server_under_go_client_{} {:.3f}\n", label, timings.go_to_minimal / ns[go][go]);
  }
}

}  // namespace

int serve_echo(const std::filesystem::path& path) {
  asio::io_context io(1);
  ttrpc::Server server(io.get_executor());
  server.register_service(echo_service());
  server.start(ttrpc::Acceptor(io, asio::local::stream_protocol::endpoint(path.string())));
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  io.run();
  return 0;
}

void compare_with_go(const std::optional<std::filesystem::path>& go_peer, const std::filesystem::path& self) {
  asio::io_context io(1);
  std::exception_ptr failure;
  asio::co_spawn(io, compare(go_peer, self), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvo::bench
