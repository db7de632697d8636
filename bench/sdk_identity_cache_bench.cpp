// A LazyCache hit (one read of the partition map, one read of the partition,
// one copy of the identity) beside its floor: two std::shared_mutex shared
// sections and one shared_ptr copy. Counts operator new per hit. Prints the
// ratio.
#include <memory>
#include <shared_mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "bench/allocation_count.hpp"
#include "bench/ratio_reporter.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime/client/identity/cache/lazy_cache.hpp"

namespace {

namespace rt = qiz::forgix::runtime_api;
using qiz::forgix::runtime::client::identity::cache::LazyCache;
using Awaitable = kelvo::platform::Awaitable<void>;

class FixedResolver final : public rt::IdentityResolver {
 public:
  std::string debug() const override { return "FixedResolver"; }
  rt::IdentityFuture resolve_identity(const rt::RuntimeComponents&,
                                      const qiz::forgix::types::ConfigBag&) const override {
    return rt::IdentityFuture::ready(rt::Identity(std::make_shared<const std::string>("identity"), std::nullopt));
  }
};

void BM_SharedSectionsBaseline(benchmark::State& state) {
  std::shared_mutex map_mutex, partition_mutex;
  auto value = std::make_shared<const std::string>("identity");
  for (auto _ : state) {
    std::shared_lock map_read(map_mutex);
    std::shared_lock partition_read(partition_mutex);
    auto copy = value;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SharedSectionsBaseline);

void BM_LazyCacheHit(benchmark::State& state) {
  auto parts = rt::testing::stub_parts();
  parts.time_source = rt::Tracked<qiz::forgix::async::SharedTimeSource>{
      "bench", qiz::forgix::async::SharedTimeSource::make<qiz::forgix::async::SystemTimeSource>()};
  parts.sleep_impl = rt::Tracked<qiz::forgix::async::SharedAsyncSleep>{
      "bench", qiz::forgix::async::SharedAsyncSleep::make<qiz::forgix::async::RuntimeSleep>()};
  const rt::RuntimeComponents components(parts);
  const qiz::forgix::types::ConfigBag cfg;
  const LazyCache cache = *LazyCache::Builder().build();
  const rt::SharedIdentityResolver resolver(std::make_shared<const FixedResolver>());
  boost::asio::io_context io;

  auto hits = [&]() -> Awaitable {
    // Warm: the first resolution loads, the next fill Asio's frame cache.
    for (int i = 0; i < 16; ++i)
      benchmark::DoNotOptimize(co_await cache.resolve_cached_identity(resolver, components, cfg).get());
    const std::uint64_t before = kelvo::bench::allocations_so_far().news;
    for (auto _ : state) {
      // As the auth selection takes a hit: straight from the ready future.
      auto pending = cache.resolve_cached_identity(resolver, components, cfg);
      if (!pending.is_ready()) pending = rt::IdentityFuture::ready(co_await std::move(pending).get());
      auto identity = std::move(pending).take_ready();
      benchmark::DoNotOptimize(identity);
    }
    state.counters["allocs_per_hit"] =
        static_cast<double>(kelvo::bench::allocations_so_far().news - before) / static_cast<double>(state.iterations());
  };
  kelvo::platform::testing::run(io, hits());
}
BENCHMARK(BM_LazyCacheHit);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::real_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Goal: a hit within 3x the two shared sections and the copy.
  return reporter.print_ratio("lazy_cache_hit/shared_sections", "BM_LazyCacheHit", "BM_SharedSectionsBaseline") ? 0 : 1;
}
