// The SDK's HTTP connector (Adapter::call over the pooled client, reading
// the body) against nginx on loopback, beside a raw Beast client in the same
// run: kept-alive connections, async_write/async_read into a reused buffer.
// Goals, as time ratios (ours / raw): a sequential GET of a 3-byte body at
// most 1.0; 64 concurrent GETs through the pool against 64 raw clients at
// most 1.0 (requests/s at least 1.0x); a 1 MiB body at most 1.05 (bytes/s at
// least 0.95x). "allocs/get" counts every allocation per GET, coroutine
// frames apart as "frames/get".

#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bench/allocation_counters.hpp"
#include "bench/off_own_cpus.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/raw_beast_client.hpp"
#include "bench/run_to_end.hpp"
#include "platform/http/testing/peer_process.hpp"
#include "platform/memory/malloc_thresholds.hpp"
#include "sdk/qiz-forgix-http-client/connector_builder.hpp"
#include "sdk/qiz-forgix-types/collect_body.hpp"

namespace {

namespace asio = boost::asio;
namespace runtime_api = qiz::forgix::runtime_api;
using kelvo::platform::Awaitable;

constexpr std::string_view kSmall = "/small.txt";  // 3 bytes
constexpr std::string_view kBig = "/big.bin";      // 1 MiB
constexpr std::size_t kBigSize = 1 << 20;
constexpr int kConcurrent = 64;

std::unique_ptr<kelvo::platform::http::testing::PeerProcess> nginx;

std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", nginx->port(0), path); }

// The URI is parsed for every request, as a caller hands one over; its text
// is made once, as the raw client's is.
runtime_api::HttpRequest get_request(std::string_view url) {
  return {"GET", runtime_api::Uri::parse(url).value(), {}, qiz::forgix::types::SdkBody::empty(), {}};
}

// One GET of `url` through the connector, its body read to the end: its
// size, if it succeeded.
// The awaitables are made apart from their waits, so that the request and
// the body they were given do not stay in this frame while they run.
Awaitable<std::optional<std::size_t>> sdk_get(const runtime_api::HttpConnector& connector, std::string_view url) {
  auto calling = connector.call(get_request(url));
  auto response = co_await std::move(calling);
  if (!response) co_return std::nullopt;
  auto collecting = qiz::forgix::types::collect_body(std::move(response->body));
  auto body = co_await std::move(collecting);
  if (!body) co_return std::nullopt;
  co_return body->size();
}

// Runs `count` copies of `get(i)` at once and waits until all have ended;
// false when any failed or read the wrong size.
template <class Get>
Awaitable<bool> run_all(int count, std::size_t expected, Get& get) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer all_ended(executor, asio::steady_timer::time_point::max());
  int left = count;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        executor,
        [&, i]() -> Awaitable<void> {
          try {
            ok = (co_await get(i)) == expected && ok;
          } catch (const std::exception&) {
            ok = false;
          }
          if (--left == 0) all_ended.cancel();
        },
        asio::detached);
  }
  if (left > 0) co_await all_ended.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ok;
}

void sdk_bench(benchmark::State& state, std::string_view path, std::size_t expected, int concurrency) {
  asio::io_context io;
  const auto connector =
      qiz::forgix::http_client::build_connector(qiz::forgix::http_client::ConnectorBuilder(), {}).value();
  const std::string target = url(path);
  auto get = [&](int) { return sdk_get(*connector, target); };
  const auto round = [&] { return run_all(concurrency, expected, get); };
  if (!kelvo::bench::run_to_end(io, round)) {
    state.SkipWithError("the GET failed");
    return;
  }
  const kelvo::bench::AllocationCounters allocations;
  if (!kelvo::bench::run_each_iteration(io, state, round)) state.SkipWithError("a GET failed");
  state.SetItemsProcessed(state.iterations() * concurrency);
  allocations.report(state, "get", concurrency);
}

void raw_bench(benchmark::State& state, std::string_view path, std::size_t expected, int concurrency) {
  asio::io_context io;
  std::vector<std::unique_ptr<kelvo::bench::RawBeastClient>> clients;
  for (int i = 0; i < concurrency; ++i)
    clients.push_back(std::make_unique<kelvo::bench::RawBeastClient>(io, nginx->port(0)));
  auto get = [&](int i) { return clients[i]->get(path); };
  const auto round = [&] { return run_all(concurrency, expected, get); };
  const kelvo::bench::AllocationCounters allocations;
  if (!kelvo::bench::run_each_iteration(io, state, round)) state.SkipWithError("a GET failed");
  state.SetItemsProcessed(state.iterations() * concurrency);
  allocations.report(state, "get", concurrency);
}

void BM_SdkSmall(benchmark::State& state) { sdk_bench(state, kSmall, 3, 1); }
void BM_RawSmall(benchmark::State& state) { raw_bench(state, kSmall, 3, 1); }
void BM_SdkConcurrent(benchmark::State& state) { sdk_bench(state, kSmall, 3, kConcurrent); }
void BM_RawConcurrent(benchmark::State& state) { raw_bench(state, kSmall, 3, kConcurrent); }
void BM_SdkBig(benchmark::State& state) { sdk_bench(state, kBig, kBigSize, 1); }
void BM_RawBig(benchmark::State& state) { raw_bench(state, kBig, kBigSize, 1); }

BENCHMARK(BM_SdkSmall)->UseRealTime();
BENCHMARK(BM_RawSmall)->UseRealTime();
BENCHMARK(BM_SdkConcurrent)->UseRealTime();
BENCHMARK(BM_RawConcurrent)->UseRealTime();
BENCHMARK(BM_SdkBig)->UseRealTime();
BENCHMARK(BM_RawBig)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // This process plays the program, whose main starts with the same settings:
  // without them a 1 MiB body's buffers fault in afresh once earlier cases
  // have moved glibc's thresholds.
  kelvo::platform::memory::set_malloc_thresholds();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto started = [] {
    const kelvo::bench::OffOwnCpus apart("nginx");
    return kelvo::platform::http::testing::start_nginx();
  }();
  if (!started) {
    fmt::print(stderr, "nginx: {}\n", started.error().to_string());
    return 1;
  }
  nginx = std::move(*started);
  std::ofstream(nginx->dir() / "www" / "small.txt", std::ios::binary) << "abc";
  {
    std::ofstream big(nginx->dir() / "www" / "big.bin", std::ios::binary);
    for (std::size_t i = 0; i < kBigSize; ++i) big.put(static_cast<char>((i * 7919) >> 5));
  }
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::real_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Time ratios: below 1 the connector is ahead of the raw client.
  bool complete = reporter.print_ratio("sdk / raw sequential 3-byte GET (goal <= 1.00)", "BM_SdkSmall", "BM_RawSmall");
  complete =
      reporter.print_ratio("sdk / raw 64 concurrent GETs (goal <= 1.00)", "BM_SdkConcurrent", "BM_RawConcurrent") &&
      complete;
  complete = reporter.print_ratio("sdk / raw 1 MiB body (goal <= 1.05)", "BM_SdkBig", "BM_RawBig") && complete;
  nginx.reset();
  benchmark::Shutdown();
  return complete ? 0 : 1;
}
