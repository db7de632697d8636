// Latency of the instance metadata client's get with its session token
// cached, against the metadata stand-in on loopback, beside a bare Beast GET
// with the same token over one kept-alive connection to the same stand-in in
// the same run. The goal is a ratio of at most 2. "allocs/get" counts
// every allocation per get, coroutine frames too; "frames/get" the aligned
// ones among them.
// Also the first get of a process (its token, its connector and all the
// one-time work a shim pays in its first metadata read), each sample in a
// fresh process of this program, beside a bare Beast token PUT and GET on a
// fresh connection, also the first of a fresh process. No goal: the figure
// shows what a change to the one-time work saves.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "bench/allocation_counters.hpp"
#include "bench/off_own_cpus.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/run_to_end.hpp"
#include "build_paths.hpp"
#include "fakes/instance_metadata/server.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"
#include "sdk/qiz-config/opms/client/client_builder.hpp"
#include "sdk/qiz-config/provider_config/provider_config.hpp"
#include "sdk/qiz-runtime/fs_util/map_fs.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace opms = qiz::config::opms::client;
namespace stand_in_api = kelvo::fakes::instance_metadata;

constexpr std::string_view kPath = "/latest/meta-data/placement/region";

// The stand-in, serving kPath, for the whole run.
struct StandIn {
  kelvo::platform::testing::HostTree tree;
  asio::io_context io;
  std::optional<kelvo::platform::process::Child> child;
  std::uint16_t port = 0;
};
std::unique_ptr<StandIn> stand_in;

bool start_stand_in() {
  stand_in = std::make_unique<StandIn>();
  const auto dir = stand_in->tree.paths().root();
  const auto script = dir / "script.json";
  const auto port_file = dir / "port";
  if (!kelvo::platform::fs::write_file(script, fmt::format(R"({{"documents": {{"{}": "xx-north-7"}}}})", kPath))) {
    return false;
  }
  const kelvo::bench::OffOwnCpus apart("the metadata stand-in");
  stand_in->child.emplace(kelvo::platform::testing::spawn_ready(
      stand_in->io, kelvo::platform::process::Command({kelvo::build_paths::kFakeInstanceMetadataExecutable,
                                                       "--port-file", port_file.native(), "--script",
                                                       script.native()})));
  const auto port = kelvo::platform::fs::read_file(port_file, kelvo::platform::testing::kFileMaxBytes);
  if (!port) return false;
  stand_in->port = static_cast<std::uint16_t>(std::stoul(*port));
  return true;
}

std::string endpoint_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

void BM_OpmsGet(benchmark::State& state) {
  asio::io_context io;
  const qiz::config::provider_config::ProviderConfig config(
      qiz::forgix::types::Env::from_map({{"QIZ_VX9_METADATA_SERVICE_ENDPOINT", endpoint_url(stand_in->port)}}),
      std::make_shared<const qiz::runtime::fs_util::MapFs>(std::map<std::string, std::string>{}));
  const opms::Client client = opms::ClientBuilder(config).build();
  const auto get_once = [&] { return kelvo::bench::run_to_end(io, [&] { return client.get(kPath); }); };
  // The first get loads the token.
  if (!get_once()) {
    state.SkipWithError("the metadata get failed");
    return;
  }
  const kelvo::bench::AllocationCounters allocations;
  const bool all_ok = kelvo::bench::run_each_iteration(io, state, [&] { return client.get(kPath); });
  allocations.report(state, "get");
  if (!all_ok) state.SkipWithError("the metadata get failed");
}
BENCHMARK(BM_OpmsGet)->UseRealTime();

// A token once, then the same GET with it on one kept-alive connection, Beast alone.
void BM_RawBeast(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), stand_in->port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> put(http::verb::put, std::string(stand_in_api::kTokenPath), 11);
  put.set(http::field::host, "127.0.0.1");
  put.set(stand_in_api::kTokenTtlHeader, "21600");
  http::write(socket, put);
  http::response<http::string_body> token;
  http::read(socket, buffer, token);
  if (token.result() != http::status::ok) {
    state.SkipWithError("the token request failed");
    return;
  }
  const kelvo::bench::AllocationCounters allocations;
  for (auto _ : state) {
    http::request<http::empty_body> request(http::verb::get, std::string(kPath), 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(stand_in_api::kTokenHeader, token.body());
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    benchmark::DoNotOptimize(response.body().size());
  }
  allocations.report(state, "get");
}
BENCHMARK(BM_RawBeast)->UseRealTime();

// The first get of this process, timed from its start to its answer: the
// SDK client's ("sdk") or Beast's ("raw"). Nanoseconds, or nothing when it failed.
std::optional<std::int64_t> first_get(std::string_view kind, std::uint16_t port) {
  asio::io_context io;
  if (kind == "sdk") {
    const qiz::config::provider_config::ProviderConfig config(
        qiz::forgix::types::Env::from_map({{"QIZ_VX9_METADATA_SERVICE_ENDPOINT", endpoint_url(port)}}),
        std::make_shared<const qiz::runtime::fs_util::MapFs>(std::map<std::string, std::string>{}));
    const opms::Client client = opms::ClientBuilder(config).build();
    const auto start = std::chrono::steady_clock::now();
    if (!kelvo::bench::run_to_end(io, [&] { return client.get(kPath); })) return std::nullopt;
    return (std::chrono::steady_clock::now() - start).count();
  }
  const auto start = std::chrono::steady_clock::now();
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> put(http::verb::put, std::string(stand_in_api::kTokenPath), 11);
  put.set(http::field::host, "127.0.0.1");
  put.set(stand_in_api::kTokenTtlHeader, "21600");
  http::write(socket, put);
  http::response<http::string_body> token;
  http::read(socket, buffer, token);
  http::request<http::empty_body> request(http::verb::get, std::string(kPath), 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(stand_in_api::kTokenHeader, token.body());
  http::write(socket, request);
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  if (response.result() != http::status::ok) return std::nullopt;
  return (std::chrono::steady_clock::now() - start).count();
}

constexpr std::string_view kFirstGetFlag = "--first-get";

// One sample per iteration: this program run again with kFirstGetFlag,
// which writes its figure to a file.
void first_get_in_fresh_processes(benchmark::State& state, std::string_view kind) {
  kelvo::platform::testing::HostTree tree;
  const auto figure_file = tree.paths().root() / "figure";
  asio::io_context io;
  for (auto _ : state) {
    auto child = kelvo::platform::process::spawn(
        io.get_executor(),
        kelvo::platform::process::Command({"/proc/self/exe", std::string(kFirstGetFlag), std::string(kind),
                                           std::to_string(stand_in->port), figure_file.native()}));
    if (!child) {
      state.SkipWithError("the sample could not start");
      return;
    }
    const auto ended = kelvo::platform::testing::run(io, child->wait());
    const auto figure = kelvo::platform::fs::read_file(figure_file, kelvo::platform::testing::kFileMaxBytes);
    if (!ended || !figure || figure->empty()) {
      state.SkipWithError("the first get failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(std::stoll(*figure)) / 1e9);
    std::filesystem::remove(figure_file);
  }
}

void BM_FirstOpmsGet(benchmark::State& state) { first_get_in_fresh_processes(state, "sdk"); }
BENCHMARK(BM_FirstOpmsGet)->UseManualTime()->Iterations(30);

void BM_FirstRawBeast(benchmark::State& state) { first_get_in_fresh_processes(state, "raw"); }
BENCHMARK(BM_FirstRawBeast)->UseManualTime()->Iterations(30);

// The sample's side of first_get_in_fresh_processes: `kind`, the stand-in's
// port, the file for the figure.
int first_get_sample(std::string_view kind, const char* port, const char* figure_file) {
  const auto took = first_get(kind, static_cast<std::uint16_t>(std::stoul(port)));
  return took && kelvo::platform::fs::write_file(figure_file, std::to_string(*took)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && argv[1] == kFirstGetFlag) return first_get_sample(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!start_stand_in()) {
    fmt::print(stderr, "the metadata stand-in did not start\n");
    return 1;
  }
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::real_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Goal: at most 2.
  const bool ok = reporter.print_ratio("sdk_metadata/raw_beast", "BM_OpmsGet", "BM_RawBeast");
  reporter.print_ratio("sdk_metadata_first_get/raw_beast_first_get", "BM_FirstOpmsGet", "BM_FirstRawBeast");
  stand_in.reset();
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
