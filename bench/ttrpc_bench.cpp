// Round-trip latency of one small ttrpc unary call (a 64-byte EchoMessage
// each way), next to two floors measured in the same run:
//
//  - a raw socketpair ping-pong of exactly the bytes the ttrpc call puts on
//    the wire (10-byte header + encoded Request one way, 10-byte header +
//    encoded Response the other);
//  - a gRPC unary call of the same EchoMessage over a Unix socket in a
//    temporary directory, to an in-process gRPC server (sync API).
//
// How the raw floor is driven: with Boost.Asio coroutines on the same
// io_context threads as the ttrpc call, so the only difference between the
// two is what platform/ttrpc does on top of the socket (protobuf framing,
// its writer queue, per-stream slots, a task per call, strand hops). Its
// frames are read the way ttrpc reads them (the 10-byte header, then the
// payload it announces) and written with one gather write of header and
// payload, as ttrpc's FrameWriter does; buffers are reused, nothing is
// encoded or decoded. Blocking read/write on two threads would be a lower
// floor still, but it would measure a different I/O model rather than the
// cost of the ttrpc layer.
//
// Each of the ttrpc and raw measurements runs in two shapes:
//  - one_thread: client and server on one io_context run by the benchmark
//    thread; no cross-thread wake-up, so this is mostly CPU cost per call;
//  - two_threads: the client's io_context is run by the benchmark thread,
//    the server's by a second thread, as with two processes; this is the
//    shape to hold against gRPC, whose server always answers on threads of
//    its own while the caller blocks. Every call then wakes a sleeping
//    thread twice, so these times follow the machine's wake-up latency
//    (large and erratic on an idle virtual machine, small on a busy one)
//    more than the code under test.
//
// The times are wall-clock time per call (UseRealTime). "allocs/call" counts
// what a round trip takes from the heap, both sides together (not shown for
// gRPC, whose core allocates with malloc); "frames/call" the std::aligned_alloc
// calls among them, which is how Asio allocates the coroutine frames and
// handlers its per-thread cache cannot recycle. After the runs the program
// prints the ratios ttrpc / raw and ttrpc / gRPC; run it with
// --benchmark_repetitions=N to have the ratios taken from the medians.
// Then it holds our ttrpc against the Go library's (ttrpc_go_comparison.hpp),
// with the minimal blocking server of ttrpc_minimal_server.hpp beside them
// under the Go client.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "bench/allocation_counters.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/ttrpc_echo.hpp"
#include "bench/ttrpc_go_comparison.hpp"
#include "bench/ttrpc_minimal_server.hpp"
#include "echo.grpc.pb.h"
#include "platform/memory/malloc_thresholds.hpp"
#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/server.hpp"
#include "platform/ttrpc/service.hpp"
#include "platform/ttrpc/wire.hpp"

namespace {

namespace asio = boost::asio;
namespace ttrpc = kelvo::platform::ttrpc;
using kelvo::bench::EchoMessage;
using kelvo::platform::Awaitable;

using kelvo::bench::echo_service;
constexpr std::string_view kService = kelvo::bench::kEchoService;
constexpr std::string_view kMethod = kelvo::bench::kEchoMethod;
constexpr std::size_t kPayloadSize = 64;

enum class Shape { OneThread, TwoThreads };

EchoMessage echo_message() { return kelvo::bench::echo_message(kPayloadSize); }

// A second io_context on a thread of its own: the server's side in the two_threads shape.
class PeerThread {
 public:
  PeerThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~PeerThread() {
    guard_.reset();
    thread_.join();
  }
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A connected pair of stream sockets, each on its own executor.
std::pair<ttrpc::Socket, ttrpc::Socket> socket_pair(const asio::any_io_executor& first,
                                                    const asio::any_io_executor& second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  ttrpc::Socket a(first);
  ttrpc::Socket b(second);
  a.assign(asio::local::stream_protocol(), fds[0]);
  b.assign(asio::local::stream_protocol(), fds[1]);
  return {std::move(a), std::move(b)};
}

// Runs `client` on the benchmark thread's io_context, and `server` on the same
// io_context or on a peer thread's. Each gets its end of a connected socket
// pair; the client closes its end when done, which ends the server at end of
// file. `server` returns what must live while it serves; that goes before the
// io_contexts do.
template <class ClientLoop, class ServerLoop>
void run_pair(Shape shape, ClientLoop client, ServerLoop server) {
  asio::io_context io(1);
  std::optional<PeerThread> peer;
  asio::any_io_executor server_executor = io.get_executor();
  if (shape == Shape::TwoThreads) server_executor = peer.emplace().executor();
  auto [client_end, server_end] = socket_pair(io.get_executor(), server_executor);
  std::shared_ptr<void> serving = server(server_executor, std::move(server_end));
  client(io, std::move(client_end));
  io.run();
  serving.reset();
}

// ---- ttrpc ----------------------------------------------------------------

void BM_TtrpcUnary(benchmark::State& state, Shape shape) {
  const EchoMessage message = echo_message();

  auto serve = [](const asio::any_io_executor& executor, ttrpc::Socket socket) {
    auto server = std::make_shared<ttrpc::Server>(executor);
    server->register_service(echo_service());
    server->serve_connection(std::move(socket));
    return server;
  };
  auto calls = [&](asio::io_context& io, ttrpc::Socket socket) {
    // The client lives in the coroutine, so it is gone before its io_context is.
    auto loop = [&, socket = std::move(socket)]() mutable -> Awaitable<void> {
      ttrpc::Client client(std::move(socket));
      EchoMessage reply;
      // One call before timing: the first call pays for lazy set-up.
      auto first = co_await client.call(kService, kMethod, message.SerializeAsString());
      if (!first) state.SkipWithError(("first call failed: " + first.error().to_string()).c_str());
      const kelvo::bench::AllocationCounters allocations;
      for (auto _ : state) {
        if (!first) break;
        std::string request;
        message.SerializeToString(&request);
        auto bytes = co_await client.call(kService, kMethod, std::move(request));
        if (!bytes || !reply.ParseFromString(*bytes) || reply.payload().size() != kPayloadSize) {
          state.SkipWithError(bytes ? "the reply does not decode" : bytes.error().to_string().c_str());
          break;
        }
      }
      allocations.report(state, "call");
      client.close();
    };
    asio::co_spawn(io, std::move(loop), asio::detached);
  };
  run_pair(shape, calls, serve);
}

// ---- raw socketpair ---------------------------------------------------------

// One frame as ttrpc puts it on the wire: header and payload.
struct WireFrame {
  std::array<std::uint8_t, ttrpc::kHeaderSize> header;
  std::string payload;

  std::array<asio::const_buffer, 2> buffers() const { return {asio::buffer(header), asio::buffer(payload)}; }
};

WireFrame wire_frame(ttrpc::MessageType type, std::string payload) {
  const ttrpc::FrameHeader header{static_cast<std::uint32_t>(payload.size()), 1, static_cast<std::uint8_t>(type), 0};
  return WireFrame{ttrpc::encode_header(header), std::move(payload)};
}

// The two frames of the ttrpc call measured above, byte for byte (but for the stream id).
WireFrame request_frame() {
  return wire_frame(ttrpc::MessageType::Request,
                    ttrpc::encode_request(kService, kMethod, echo_message().SerializeAsString(), ttrpc::CallOptions()));
}

WireFrame response_frame() {
  return wire_frame(ttrpc::MessageType::Response,
                    ttrpc::encode_response(ttrpc::Status(), echo_message().SerializeAsString()));
}

// Reads one frame into `payload` (reused): the header, then the payload it announces.
Awaitable<boost::system::error_code> read_raw_frame(ttrpc::Socket& socket, std::string& payload) {
  std::array<std::uint8_t, ttrpc::kHeaderSize> header;
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  payload.resize(ttrpc::decode_header(header).length);
  co_await asio::async_read(socket, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

void BM_RawSocketpair(benchmark::State& state, Shape shape) {
  const WireFrame request = request_frame();
  const WireFrame response = response_frame();
  state.SetLabel(fmt::format("{}+{} bytes out, {}+{} back", ttrpc::kHeaderSize, request.payload.size(),
                             ttrpc::kHeaderSize, response.payload.size()));

  auto serve = [&](const asio::any_io_executor& executor, ttrpc::Socket socket) {
    // Owns its socket: on a peer thread it may outlive the client's loop by a little.
    auto loop = [&response, socket = std::move(socket)]() mutable -> Awaitable<void> {
      const auto buffers = response.buffers();
      std::string payload;
      for (;;) {
        const auto read = co_await read_raw_frame(socket, payload);
        if (read) co_return;  // the client is done
        boost::system::error_code ec;
        co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    };
    asio::co_spawn(executor, std::move(loop), asio::detached);
    return std::shared_ptr<void>();
  };
  auto calls = [&](asio::io_context& io, ttrpc::Socket socket) {
    auto loop = [&, socket = std::move(socket)]() mutable -> Awaitable<void> {
      // Named here: an aggregate temporary must not be made inside a co_await expression.
      const auto buffers = request.buffers();
      std::string payload;
      const kelvo::bench::AllocationCounters allocations;
      for (auto _ : state) {
        boost::system::error_code ec;
        co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) ec = co_await read_raw_frame(socket, payload);
        if (ec || payload.size() != response.payload.size()) {
          state.SkipWithError(ec ? ec.message().c_str() : "short reply");
          break;
        }
      }
      allocations.report(state, "call");
      boost::system::error_code ignored;
      socket.close(ignored);
    };
    asio::co_spawn(io, std::move(loop), asio::detached);
  };
  run_pair(shape, calls, serve);
}

// ---- gRPC -------------------------------------------------------------------

class EchoImpl final : public kelvo::bench::Echo::Service {
  grpc::Status Echo(grpc::ServerContext*, const EchoMessage* request, EchoMessage* reply) override {
    reply->set_payload(request->payload());
    return grpc::Status::OK;
  }
};

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_GrpcUnary(benchmark::State& state) {
  const TempDir dir;
  const std::string address = "unix:" + (dir.path() / "echo.sock").string();
  EchoImpl service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    state.SkipWithError(("gRPC server does not start on " + address).c_str());
    for (auto _ : state) {
    }
    return;
  }
  {
    auto stub = kelvo::bench::Echo::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    const EchoMessage request = echo_message();
    EchoMessage reply;
    // One call before timing: it connects the channel.
    grpc::ClientContext first_context;
    const grpc::Status first = stub->Echo(&first_context, request, &reply);
    if (!first.ok()) state.SkipWithError(("first call failed: " + first.error_message()).c_str());
    for (auto _ : state) {
      if (!first.ok()) break;
      grpc::ClientContext context;
      const grpc::Status status = stub->Echo(&context, request, &reply);
      if (!status.ok() || reply.payload().size() != kPayloadSize) {
        state.SkipWithError(status.ok() ? "short reply" : status.error_message().c_str());
        break;
      }
    }
  }
  server->Shutdown();
}

BENCHMARK_CAPTURE(BM_RawSocketpair, one_thread, Shape::OneThread)->UseRealTime();
BENCHMARK_CAPTURE(BM_TtrpcUnary, one_thread, Shape::OneThread)->UseRealTime();
BENCHMARK_CAPTURE(BM_RawSocketpair, two_threads, Shape::TwoThreads)->UseRealTime();
BENCHMARK_CAPTURE(BM_TtrpcUnary, two_threads, Shape::TwoThreads)->UseRealTime();
BENCHMARK(BM_GrpcUnary)->UseRealTime();

// ---- ratios -----------------------------------------------------------------

void print_ratios(const kelvo::bench::RatioReporter& reporter) {
  fmt::print("\nRatios of real time per call ({} of each benchmark):\n", reporter.source());
  const auto ratio = [&](std::string_view what, const std::string& numerator, const std::string& denominator) {
    const auto top = reporter.figure(numerator);
    const auto bottom = reporter.figure(denominator);
    const auto quotient = reporter.ratio(numerator, denominator);
    if (!quotient) {
      fmt::print("  {} = n/a (not run)\n", what);
      return;
    }
    fmt::print("  {} = {:5.2f}   ({:.2f} us / {:.2f} us)\n", what, *quotient, *top / 1e3, *bottom / 1e3);
  };
  ratio("ttrpc / raw socketpair, one thread ", "BM_TtrpcUnary/one_thread", "BM_RawSocketpair/one_thread");
  ratio("ttrpc / raw socketpair, two threads", "BM_TtrpcUnary/two_threads", "BM_RawSocketpair/two_threads");
  ratio("ttrpc (two threads) / gRPC         ", "BM_TtrpcUnary/two_threads", "BM_GrpcUnary");
  ratio("ttrpc (one thread) / gRPC          ", "BM_TtrpcUnary/one_thread", "BM_GrpcUnary");
}

// The Go ttrpc peer named by --go_peer=<path>, taken out of the arguments.
std::optional<std::filesystem::path> go_peer_path(int& argc, char** argv) {
  constexpr std::string_view flag = "--go_peer=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(flag)) continue;
    std::filesystem::path path(arg.substr(flag.size()));
    std::copy(argv + i + 1, argv + argc + 1, argv + i);
    --argc;
    return path;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // As the shim's own main does: both sides of every pairing keep their heap between calls.
  kelvo::platform::memory::set_malloc_thresholds();
  // The comparison with the Go library runs its servers as processes of this program.
  constexpr std::string_view serve_flag = "--serve-echo=";
  constexpr std::string_view minimal_flag = "--serve-minimal=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(serve_flag)) {
    return kelvo::bench::serve_echo(std::string_view(argv[1]).substr(serve_flag.size()));
  }
  if (argc == 2 && std::string_view(argv[1]).starts_with(minimal_flag)) {
    return kelvo::bench::serve_minimal(std::string_view(argv[1]).substr(minimal_flag.size()));
  }
  const std::optional<std::filesystem::path> go_peer = go_peer_path(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::real_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  try {
    kelvo::bench::compare_with_go(go_peer, std::filesystem::read_symlink("/proc/self/exe"));
  } catch (const std::exception& e) {
    fmt::print("missing ttrpc_go_comparison ({})\n", e.what());
    return 1;
  }
  return 0;
}
