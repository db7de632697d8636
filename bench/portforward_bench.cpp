// Bulk TCP throughput through the port-forward relay beside simpler paths
// measured in the same run: the direct connection from the host's namespace
// to the pod's address (the relay's upstream leg alone), and socat -b 8192
// relaying from the host's loopback to the same address. The relay's client
// sits in the pod and connects to its loopback, as the pod's processes do.
// Needs root; everything lives in namespaces the program makes.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/fs/unique_fd.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/pod_network.hpp"
#include "platform/testing/run.hpp"
#include "shim/portforward/port_forward.hpp"

namespace {

namespace asio = boost::asio;
namespace testing = kelvo::platform::testing;
using asio::ip::tcp;
using kelvo::platform::fs::UniqueFd;

// Set during static initialization, before main, so the isolation is attempted before this program
// starts its threads, sockets and child processes. The benchmark does nothing when it failed.
const bool isolated = testing::isolate_test_network();

// 4 MiB, the unit both ends agree on: the client sends this much, then waits for the one byte the
// sink returns for it.
constexpr std::size_t kChunk = 4 << 20;
constexpr int kUpstreamPort = 8080;
constexpr int kSocatPort = 9090;
constexpr std::chrono::seconds kPatience{10};

// send may accept only part of the data, so the loop advances until all is handed over.
// MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
// process.
void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads `size` bytes; false at an early end of stream.
bool receive_all(int fd, std::vector<char>& buffer, std::size_t size) {
  while (size > 0) {
    // Each read overwrites the last, as the content does not matter. Asking for no more than what
    // is left keeps bytes of the next chunk in the socket; a 4 MiB chunk takes at least 64 reads
    // with the sink's 64 KiB buffer.
    const auto n = ::recv(fd, buffer.data(), std::min(size, buffer.size()), 0);
    if (n <= 0) return false;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Owns the socket while connecting and hands it back connected. A listener may not be up yet, as
// with a socat just spawned, so a refused attempt is repeated every 20 ms until kPatience has run
// out.
UniqueFd connect_fd(UniqueFd fd, const tcp::endpoint& to) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (::connect(fd.get(), to.data(), static_cast<socklen_t>(to.size())) != 0) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("connect " + to.address().to_string());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}

// The pod with its address on eth0, a sink on that address that answers
// one byte per chunk, the relay, and socat in the host's namespace.
class Paths {
 public:
  // Builds from the inside out: the link and addresses, then the sink that answers on the pod's
  // address, then the relay and socat that both lead to it.
  Paths() {
    builder_.veth("eth0", "h-bench0", "02:00:00:00:00:05").address("eth0", "10.0.0.5/24");
    testing::run_command({"ip", "address", "add", "10.0.0.1/24", "dev", "h-bench0"});
    sink_ = UniqueFd(pod_.make_socket(AF_INET, SOCK_STREAM));
    const tcp::endpoint upstream(asio::ip::make_address("10.0.0.5"), kUpstreamPort);
    const int on = 1;
    ::setsockopt(sink_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(sink_.get(), upstream.data(), static_cast<socklen_t>(upstream.size())) != 0 ||
        ::listen(sink_.get(), 16) != 0) {
      throw std::runtime_error("sink listener");
    }
    // Started after listen, so accept4 has a listening socket from its first call.
    sink_thread_ = std::thread([this] { serve(); });
    // The relay runs on the pool's threads, apart from the benchmark thread that drives the
    // client.
    forward_.emplace(testing::run_on(pool_.get_executor(),
                                     kelvo::shim::portforward::start(pod_.path(), asio::ip::make_address_v4("10.0.0.5"),
                                                                     std::nullopt, exit_requested_))
                         .value());
    // fork keeps socat listening after its first connection, with a child process for each one.
    kelvo::platform::process::Command socat(
        {"socat", "-b", "8192", "TCP-LISTEN:" + std::to_string(kSocatPort) + ",bind=127.0.0.1,reuseaddr,fork",
         "TCP:10.0.0.5:" + std::to_string(kUpstreamPort)});
    socat_.emplace(kelvo::platform::process::spawn(io_.get_executor(), socat).value());
  }

  // The relay is released first, while the pool that runs it still has its threads. Shutting down
  // the listening socket then makes accept4 fail, which ends serve. serve joins its connection
  // threads, and these end only when their peers close, so the clients must be gone before this
  // runs.
  ~Paths() {
    testing::run_on(pool_.get_executor(), std::move(*forward_).release());
    forward_.reset();
    socat_.reset();
    ::shutdown(sink_.get(), SHUT_RDWR);
    sink_thread_.join();
    pool_.join();
  }

  UniqueFd relay_client() {
    return connect_fd(UniqueFd(pod_.make_socket(AF_INET, SOCK_STREAM)),
                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), kUpstreamPort));
  }
  static UniqueFd direct_client() {
    return connect_fd(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                      tcp::endpoint(asio::ip::make_address("10.0.0.5"), kUpstreamPort));
  }
  static UniqueFd socat_client() {
    return connect_fd(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), kSocatPort));
  }

 private:
  void serve() {
    std::vector<std::thread> connections;
    for (;;) {
      const int fd = ::accept4(sink_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      // Each connection gets its own thread, which owns fd and closes it when the client's stream
      // ends.
      connections.emplace_back([fd] {
        std::vector<char> buffer(64 << 10);
        const char ack = 1;
        while (receive_all(fd, buffer, kChunk)) send_all(fd, &ack, 1);
        ::close(fd);
      });
    }
    for (auto& connection : connections) connection.join();
  }

  testing::PodNetns pod_;
  // Refers to pod_, so it must stay declared after it.
  testing::PodNetworkBuilder builder_{pod_};
  asio::io_context io_;
  asio::thread_pool pool_{2};
  kelvo::platform::async::CancellationToken exit_requested_;
  UniqueFd sink_;
  std::thread sink_thread_;
  std::optional<kelvo::shim::portforward::PortForward> forward_;
  std::optional<kelvo::platform::process::Child> socat_;
};

// Seconds to push one chunk through `fd` and hear it arrived.
double chunk_seconds(int fd, const std::vector<char>& data) {
  const auto began = std::chrono::steady_clock::now();
  send_all(fd, data.data(), data.size());
  char ack = 0;
  // Without this wait the clock would stop once the last bytes sat in a kernel buffer, not when
  // the sink had read them.
  if (::recv(fd, &ack, 1, MSG_WAITALL) != 1) throw std::runtime_error("no acknowledgement");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Opens one connection per path up front, then sends a chunk down each in every iteration, so the
// three meet much the same conditions and connecting is not timed.
void BM_RelayThroughput(benchmark::State& state) {
  if (!isolated) return;
  // Declared before the clients so that they close first; the destructor of Paths waits for their
  // connections to end.
  Paths paths;
  const std::vector<char> data(kChunk, 'x');
  auto relay = paths.relay_client();
  auto direct = Paths::direct_client();
  auto socat = Paths::socat_client();
  double relay_seconds = 0;
  double direct_seconds = 0;
  double socat_seconds = 0;
  for (auto _ : state) {
    relay_seconds += chunk_seconds(relay.get(), data);
    // The library's own time and byte rate cover the relay alone; the other two paths are timed
    // only by chunk_seconds.
    state.PauseTiming();
    direct_seconds += chunk_seconds(direct.get(), data);
    socat_seconds += chunk_seconds(socat.get(), data);
    state.ResumeTiming();
  }
  const double bytes = static_cast<double>(kChunk) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["relay_MiB_per_s"] = bytes / relay_seconds / (1 << 20);
  state.counters["direct_MiB_per_s"] = bytes / direct_seconds / (1 << 20);
  state.counters["socat_MiB_per_s"] = bytes / socat_seconds / (1 << 20);
  // Throughput ratios: above 1 the relay is faster.
  state.counters["vs_direct"] = direct_seconds / relay_seconds;
  state.counters["vs_socat"] = socat_seconds / relay_seconds;
}
// Wall-clock time, because much of the work happens in other threads, processes and the kernel,
// which this thread's CPU time would miss.
BENCHMARK(BM_RelayThroughput)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
