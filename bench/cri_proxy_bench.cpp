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
// 15 MiB reply. The processes are laid out as on a node: the client (kubelet's
// part), the stand-in and containerd each run in a process of their own, and
// the proxy and the relay in this one. The program runs itself again for the
// client ("--client") and the stand-in ("--stand-in SOCKET").
//
// The three paths are interleaved: each takes a block of calls in turn (ten
// for the small calls, one for the large reply), the first path of each turn
// moving on by one, so that the machine's changes land on all three alike;
// 1,000 calls per path and case, enough for a p99. Each call is timed on its
// own; after the runs the client prints p50 and p99 per case and path side by
// side, what the calls cost this process (context switches per call, CPU time
// per 10,000 calls, read around each block) through the bare hop and through
// the proxy, then "ratio <case> <proxy p50 / bare hop p50>" and
// "ratio <case>-p99 <the same at p99>" per case, and for the large reply
// "ratio LargeReply-vs-direct <proxy p50 / direct p50>" and
// "ratio LargeReply-hop-vs-direct <bare hop p50 / direct p50>" (below 1 the
// run measured the machine more than the paths).
// containerd needs root: without it only the stand-in case runs.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/byte_relay.hpp"
#include "bench/cri_bench_client.hpp"
#include "cri-proxy/forward/grpc_settings.hpp"
#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "fakes/cri_server/scripted_cri.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace {

using kelvo::bench::ByteRelay;
using kelvo::bench::CriBenchCase;
using kelvo::cri_proxy::forward::testing::ForwardFixture;
using kelvo::platform::testing::PrivateContainerd;

constexpr std::size_t kLargeReplyBytes = 15 * 1024 * 1024;
constexpr std::size_t kCallsPerPath = 1000;
constexpr std::size_t kSmallCallBlock = 10;
constexpr std::size_t kLargeReplyBlock = 1;
constexpr auto kClientLimit = std::chrono::minutes(10);

// The children end with this process, also when it dies first.
void end_with_parent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

std::string own_executable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The stand-in containerd answering ListContainers with the large reply,
// until it is killed.
int run_stand_in(const std::filesystem::path& socket) {
  end_with_parent();
  kelvo::fakes::cri_server::ScriptedCri stand_in;
  kelvo::fakes::cri_server::MethodScript large;
  large.reply_size = kLargeReplyBytes;
  stand_in.script("/runtime.v1.RuntimeService/ListContainers", large);
  auto server = kelvo::fakes::cri_server::serve_stand_in(socket, stand_in);
  if (!server) {
    std::fprintf(stderr, "stand-in: %s\n", server.error().to_string().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  (*server)->Wait();
  return 0;
}

// A proxy and a bare hop in front of one upstream.
struct Hops {
  Hops(const std::string& upstream, const std::filesystem::path& relay_socket)
      : proxy(upstream), relay(relay_socket.string(), upstream) {}
  ForwardFixture proxy;
  ByteRelay relay;
};

// Runs the client process on `cases`; returns its exit status.
int run_client(boost::asio::io_context& io, const std::vector<CriBenchCase>& cases) {
  kelvo::platform::process::Command command({own_executable(), "--client"});
  // kubelet's gRPC runs as it would on its own, whatever the proxy's runs with.
  for (const auto& [name, value] : kelvo::cri_proxy::forward::kGrpcSettings) command.env[std::string(name)] = std::nullopt;
  for (const auto& bench_case : cases) command.argv.push_back(kelvo::bench::client_argument(bench_case));
  auto client = kelvo::platform::process::spawn(io.get_executor(), command);
  if (!client) {
    std::fprintf(stderr, "cannot start the client: %s\n", client.error().to_string().c_str());
    return 1;
  }
  auto status = kelvo::platform::testing::run(io, client->wait(), kClientLimit);
  if (!status) {
    std::fprintf(stderr, "client: %s\n", status.error().to_string().c_str());
    return 1;
  }
  return status->success() ? 0 : 1;
}

int run_servers() {
  // containerd's runc shims keep their sockets in /run/containerd/s: this
  // program keeps /run in a mount namespace of its own, entered before any thread starts.
  if (auto entered = kelvo::platform::testing::enter_private_mounts({"/run"}, "0755"); !entered) {
    std::fprintf(stderr, "%s\n", entered.error().to_string().c_str());
    return 1;
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("kcpb-{}", ::getpid());
  std::filesystem::create_directories(dir);
  boost::asio::io_context io;
  std::vector<CriBenchCase> cases;

  const std::filesystem::path stand_in_socket = dir / "stand-in.sock";
  auto stand_in = kelvo::platform::testing::spawn_ready(
      io, kelvo::platform::process::Command({own_executable(), "--stand-in", stand_in_socket.string()}));
  Hops stand_in_hops(stand_in_socket.string(), dir / "stand-in-hop.sock");
  cases.push_back({"LargeReply", kCallsPerPath, kLargeReplyBlock, stand_in_socket.string(), stand_in_hops.relay.path(),
                   stand_in_hops.proxy.proxy_socket().string()});

  std::unique_ptr<PrivateContainerd> containerd;
  std::unique_ptr<Hops> containerd_hops;
  if (auto started = PrivateContainerd::start(PrivateContainerd::debian(), PrivateContainerd::Mode::Cri)) {
    containerd = std::move(*started);
    containerd_hops = std::make_unique<Hops>(containerd->grpc_address(), dir / "containerd-hop.sock");
    for (const char* name : {"Version", "ImageFsInfo"}) {
      cases.push_back({name, kCallsPerPath, kSmallCallBlock, containerd->grpc_address(), containerd_hops->relay.path(),
                       containerd_hops->proxy.proxy_socket().string()});
    }
  } else {
    std::fprintf(stderr, "containerd cases left out: %s\n", started.error().to_string().c_str());
  }

  const int status = run_client(io, cases);
  containerd_hops.reset();
  containerd.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--stand-in" && argc == 3) return run_stand_in(argv[2]);
  if (mode == "--client") {
    end_with_parent();
    argv[1] = argv[0];
    return kelvo::bench::run_client(argc - 1, argv + 1);
  }
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  return run_servers();
}
