// Latency of the instance metadata client's get with its session token
// cached, against the metadata stand-in on loopback, beside a bare Beast GET
// with the same token over one kept-alive connection to the same stand-in in
// the same run. The goal is a ratio of at most 2. "allocs/get" counts
// every allocation per get, coroutine frames too; "frames/get" the aligned
// ones among them.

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

std::string endpoint_url() { return fmt::format("http://127.0.0.1:{}", stand_in->port); }

void BM_OpmsGet(benchmark::State& state) {
  asio::io_context io;
  const qiz::config::provider_config::ProviderConfig config(
      qiz::forgix::types::Env::from_map({{"QIZ_VX9_METADATA_SERVICE_ENDPOINT", endpoint_url()}}),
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

}  // namespace

int main(int argc, char** argv) {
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
  stand_in.reset();
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
