// Latency of CRI calls through the proxy beside the two paths it is judged
// against, all measured in the same run:
//
//  - direct: the client talks to the upstream itself;
//  - bare hop: through a relay that copies bytes between two Unix sockets and
//    does nothing else. Any proxy adds one hop, so this is the proxy's floor;
//  - proxy: through CriProxy, on the listener and fd-fed server it runs on.
//
// Upstreams: a private containerd with its CRI plugin answers Version and
// ImageFsInfo; the scripted CRI stand-in answers ListContainers with a
// 15 MiB reply. Each call is timed on its own (manual time); after the runs
// the program prints the median per case and path side by side, then
// "ratio <case> <proxy p50 / bare hop p50>" per case and
// "ratio <case>-vs-direct <proxy p50 / direct p50>" for the large reply.
// containerd needs root: without it only the stand-in case runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "platform/async/asio.hpp"
#include "platform/grpc/fd_server.hpp"
#include "platform/testing/containerd_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace cri = runtime::v1;
using Socket = asio::local::stream_protocol::socket;
using kelvo::platform::Awaitable;
using kelvo::cri_proxy::forward::testing::ForwardFixture;
using kelvo::platform::testing::PrivateContainerd;

constexpr std::size_t kLargeReplyBytes = 15 * 1024 * 1024;
constexpr std::size_t kRelayBufferBytes = 64 * 1024;
const std::string kListContainers = "/runtime.v1.RuntimeService/ListContainers";

// Copies what `from` sends to `to` until `from` ends, then ends `to`'s sending side.
Awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
  std::vector<char> buffer(kRelayBufferBytes);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(Socket::shutdown_send, ignored);
}

// The bare hop: each accepted connection gets a connection of its own to
// the upstream socket and the bytes are copied both ways, on one thread.
class ByteRelay {
 public:
  ByteRelay(std::string path, std::string upstream) : path_(std::move(path)), upstream_(std::move(upstream)) {
    acceptor_.open();
    acceptor_.bind(asio::local::stream_protocol::endpoint(path_));
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ByteRelay() {
    io_.stop();
    thread_.join();
    std::filesystem::remove(path_);
  }
  ByteRelay(const ByteRelay&) = delete;
  ByteRelay& operator=(const ByteRelay&) = delete;

  const std::string& path() const { return path_; }

 private:
  Awaitable<void> accept_loop() {
    for (;;) {
      auto client = std::make_shared<Socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      auto upstream = std::make_shared<Socket>(io_);
      co_await upstream->async_connect(asio::local::stream_protocol::endpoint(upstream_), asio::use_awaitable);
      asio::co_spawn(io_, pump(client, upstream), asio::detached);
      asio::co_spawn(io_, pump(upstream, client), asio::detached);
    }
  }

  std::string path_;
  std::string upstream_;
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_{io_};
  std::thread thread_;
};

std::shared_ptr<grpc::Channel> channel_to(const std::string& socket) {
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(kelvo::platform::grpc::kTransportMessageLimit);
  return grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), arguments);
}

// One upstream reached the three ways.
struct Paths {
  std::shared_ptr<grpc::Channel> direct;
  std::shared_ptr<grpc::Channel> bare_hop;
  std::shared_ptr<grpc::Channel> proxy;
};

// Every call's wall time per "<case>/<path>", for the medians.
std::map<std::string, std::vector<double>>& latencies() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

// A path's clients, made once so a call costs only the call.
struct Stubs {
  explicit Stubs(const std::shared_ptr<grpc::Channel>& channel)
      : runtime(cri::RuntimeService::NewStub(channel)), images(cri::ImageService::NewStub(channel)) {}
  std::unique_ptr<cri::RuntimeService::Stub> runtime;
  std::unique_ptr<cri::ImageService::Stub> images;
};

using Call = std::function<grpc::Status(Stubs&)>;

// `iterations` fixes the sample count of slow cases, which would otherwise get one.
void register_case(const std::string& name, const Paths& paths, Call call, benchmark::IterationCount iterations = 0) {
  const std::pair<const char*, std::shared_ptr<grpc::Channel>> ways[] = {
      {"direct", paths.direct}, {"bare_hop", paths.bare_hop}, {"proxy", paths.proxy}};
  for (const auto& [way, channel] : ways) {
    const std::string key = name + "/" + way;
    auto* registered = benchmark::RegisterBenchmark(key.c_str(), [key, channel, call](benchmark::State& state) {
      Stubs stubs(channel);
      auto& samples = latencies()[key];
      for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const grpc::Status status = call(stubs);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!status.ok()) {
          state.SkipWithError(status.error_message().c_str());
          return;
        }
        state.SetIterationTime(took.count());
        samples.push_back(took.count());
      }
    });
    registered->UseManualTime()->Unit(benchmark::kMicrosecond);
    if (iterations > 0) registered->Iterations(iterations);
  }
}

template <class Request, class Response>
Call runtime_call(grpc::Status (cri::RuntimeService::Stub::*method)(grpc::ClientContext*, const Request&, Response*)) {
  return [method](Stubs& stubs) {
    grpc::ClientContext context;
    Response response;
    return (*stubs.runtime.*method)(&context, Request(), &response);
  };
}

grpc::Status image_fs_info(Stubs& stubs) {
  grpc::ClientContext context;
  cri::ImageFsInfoResponse response;
  return stubs.images->ImageFsInfo(&context, cri::ImageFsInfoRequest(), &response);
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void print_results(const std::vector<std::string>& cases) {
  std::printf("\n%-16s %12s %12s %12s   (p50, microseconds)\n", "case", "direct", "bare_hop", "proxy");
  std::map<std::string, double> p50;
  for (const auto& [key, samples] : latencies()) p50[key] = median(samples);
  for (const auto& name : cases) {
    std::printf("%-16s %12.1f %12.1f %12.1f\n", name.c_str(), p50[name + "/direct"] * 1e6,
                p50[name + "/bare_hop"] * 1e6, p50[name + "/proxy"] * 1e6);
  }
  std::printf("\n");
  for (const auto& name : cases) {
    if (p50[name + "/bare_hop"] > 0) std::printf("ratio %s %.3f\n", name.c_str(), p50[name + "/proxy"] / p50[name + "/bare_hop"]);
  }
  if (p50["LargeReply/direct"] > 0) {
    std::printf("ratio LargeReply-vs-direct %.3f\n", p50["LargeReply/proxy"] / p50["LargeReply/direct"]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("kcpb-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::vector<std::string> cases;

  // The stand-in's 15 MiB ListContainers reply.
  ForwardFixture stand_in;
  kelvo::fakes::cri_server::MethodScript large;
  large.reply_size = kLargeReplyBytes;
  stand_in.containerd().script(kListContainers, large);
  ByteRelay stand_in_relay((dir / "stand-in-hop.sock").string(), stand_in.containerd_socket().string());
  const Paths stand_in_paths{channel_to(stand_in.containerd_socket().string()), channel_to(stand_in_relay.path()),
                             stand_in.proxy_channel()};
  register_case("LargeReply", stand_in_paths, runtime_call(&cri::RuntimeService::Stub::ListContainers), 7);
  cases.push_back("LargeReply");

  std::unique_ptr<PrivateContainerd> containerd;
  std::unique_ptr<ForwardFixture> proxy;
  std::unique_ptr<ByteRelay> relay;
  if (auto started = PrivateContainerd::start(PrivateContainerd::debian(), PrivateContainerd::Mode::Cri)) {
    containerd = std::move(*started);
    proxy = std::make_unique<ForwardFixture>(containerd->grpc_address());
    relay = std::make_unique<ByteRelay>((dir / "containerd-hop.sock").string(), containerd->grpc_address());
    const Paths paths{channel_to(containerd->grpc_address()), channel_to(relay->path()), proxy->proxy_channel()};
    register_case("Version", paths, runtime_call(&cri::RuntimeService::Stub::Version));
    register_case("ImageFsInfo", paths, image_fs_info);
    cases.push_back("Version");
    cases.push_back("ImageFsInfo");
  } else {
    std::fprintf(stderr, "containerd cases left out: %s\n", started.error().to_string().c_str());
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_results(cases);
  relay.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
