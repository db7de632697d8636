// Frames per second through the sandbox's TAP path beside simpler paths
// measured in the same run: guest → host through the egress classifier and
// redirect, through the redirect alone, and from a packet socket on eth0
// (the bare veth); host → TAP descriptor beside host → packet socket on a
// second veth of the same kind, eth1 (eth0's ingress hands everything to the TAP).
// Needs root; everything lives in namespaces the program makes.
#include <fcntl.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "platform/testing/netns.hpp"
#include "platform/testing/packet_io.hpp"
#include "platform/testing/pod_network.hpp"
#include "platform/testing/run.hpp"
#include "shim/network/netns.hpp"
#include "shim/network/setup.hpp"
#include "tap-filter/tests/frames.hpp"

namespace {

namespace asio = boost::asio;
namespace testing = kelvo::platform::testing;
using kelvo::platform::Awaitable;
using kelvo::platform::Error;
using kelvo::platform::Result;
using kelvo::platform::fs::UniqueFd;
using namespace kelvo::tap_filter::testing;

const bool isolated = testing::isolate_test_network();

constexpr const char* kTap = "tap-bench001";
constexpr const char* kPlainTap = "tap-plain001";
constexpr std::size_t kBatch = 256;
constexpr std::chrono::seconds kPatience{2};

// Runs `open` (a plain function returning a descriptor) inside `pod`.
template <class Open>
UniqueFd inside(const testing::PodNetns& pod, Open open) {
  asio::io_context io;
  auto operation = [&open]() -> Awaitable<Result<UniqueFd>> {
    UniqueFd fd = open();
    if (!fd) co_return std::unexpected(Error("opening a descriptor in the pod"));
    co_return fd;
  };
  return testing::run(io, kelvo::shim::network::run_in_netns(pod.path(), operation)).value();
}

UniqueFd tap_queue(const char* name) {
  UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun && testing::attach_tap_queue(tun.get(), name) != 0) return UniqueFd();
  return tun;
}

// A set-up pod, a second TAP that only redirects to eth0, and the descriptors of every path's ends.
struct Paths {
  testing::PodNetns pod;
  testing::PodNetworkBuilder builder{pod};
  UniqueFd tap, plain_tap, pod_socket, host_socket, bare_pod_socket, bare_host_socket;

  Paths() {
    builder.veth("eth0", "h-eth0", "02:00:00:00:00:05").address("eth0", "10.0.0.5/24").address("eth0", "fd00::5/64");
    builder.veth("eth1", "h-eth1", "02:00:00:00:00:07");
    asio::io_context io;
    auto done = testing::run(io, kelvo::shim::network::setup_network_in_netns(
                                     kelvo::shim::network::SetupArguments(kTap, pod.path(), 0, 0, 0)));
    if (!done) throw std::runtime_error(done.error().to_string());
    pod.run({"ip", "tuntap", "add", "dev", kPlainTap, "mode", "tap", "vnet_hdr"});
    pod.run({"ip", "link", "set", kPlainTap, "up"});
    pod.run({"tc", "qdisc", "add", "dev", kPlainTap, "ingress"});
    pod.run({"tc", "filter", "add", "dev", kPlainTap, "ingress", "protocol", "all", "u32", "match", "u32", "0", "0",
             "action", "mirred", "egress", "redirect", "dev", "eth0"});
    tap = inside(pod, [] { return tap_queue(kTap); });
    plain_tap = inside(pod, [] { return tap_queue(kPlainTap); });
    pod_socket = inside(pod, [] { return testing::packet_socket("eth0"); });
    host_socket = testing::packet_socket("h-eth0");
    bare_pod_socket = inside(pod, [] { return testing::packet_socket("eth1"); });
    bare_host_socket = testing::packet_socket("h-eth1");
  }
};

Paths& paths() {
  static Paths made;
  return made;
}

Bytes guest_frame(const std::string& marker) {
  Bytes payload = ports(9999);
  payload.insert(payload.end(), marker.begin(), marker.end());
  return ipv6({v6(0xfd00ull << 48, 5), v6(0xfd00ull << 48, 9), 17}, payload);
}

// Sends a batch with `send` and counts it at `receiver`; frames per second.
template <class Send>
double rate(Send send, int receiver, const std::string& marker) {
  const auto frame = guest_frame(marker);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kBatch; ++i) send(frame);
  const auto arrived = testing::count_marked(receiver, marker, kBatch, kPatience);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(arrived) / took.count();
}

void report(benchmark::State& state, const char* path, double total, double redirect_only, double veth) {
  const auto iterations = static_cast<double>(state.iterations());
  state.counters[path] = total / iterations;
  if (redirect_only > 0) state.counters["vs_redirect_only"] = total / redirect_only;
  state.counters["vs_veth"] = total / veth;
}

void BM_GuestToHost(benchmark::State& state) {
  auto& p = paths();
  double classified = 0, redirected = 0, veth = 0;
  for (auto _ : state) {
    classified += rate([&](const Bytes& f) { testing::write_to_tap(p.tap.get(), f); }, p.host_socket.get(), "bm-tap");
    redirected +=
        rate([&](const Bytes& f) { testing::write_to_tap(p.plain_tap.get(), f); }, p.host_socket.get(), "bm-plain");
    veth += rate([&](const Bytes& f) { testing::send_frame(p.pod_socket.get(), f); }, p.host_socket.get(), "bm-veth");
  }
  state.counters["redirect_only_fps"] = redirected / static_cast<double>(state.iterations());
  state.counters["veth_fps"] = veth / static_cast<double>(state.iterations());
  report(state, "tap_path_fps", classified, redirected, veth);
}
BENCHMARK(BM_GuestToHost)->UseRealTime();

void BM_HostToGuest(benchmark::State& state) {
  auto& p = paths();
  double to_tap = 0, to_socket = 0;
  for (auto _ : state) {
    to_tap += rate([&](const Bytes& f) { testing::send_frame(p.host_socket.get(), f); }, p.tap.get(), "bm-in-tap");
    to_socket += rate([&](const Bytes& f) { testing::send_frame(p.bare_host_socket.get(), f); },
                      p.bare_pod_socket.get(), "bm-in-veth");
  }
  state.counters["veth_fps"] = to_socket / static_cast<double>(state.iterations());
  report(state, "tap_path_fps", to_tap, 0, to_socket);
}
BENCHMARK(BM_HostToGuest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
