// Config-bag lookups beside one std::unordered_map lookup of the same key
// type: a value in the bag's own layer, and a value in the oldest frozen
// layer with and without 20 empty frozen layers above it. Prints the ratios.
#include <string>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"

namespace {

using qiz::forgix::types::ConfigBag;
using qiz::forgix::types::Layer;
using qiz::forgix::types::TypeId;
using qiz::forgix::types::TypeIdHash;
using qiz::forgix::types::type_id;

struct Wanted {
  int value;
};
template <int N>
struct Other {
  int value;
};

// A layer holding Wanted among a few other settings, as a plugin's would.
Layer settings_layer(const char* name) {
  Layer layer(name);
  layer.store_put(Wanted{1}).store_put(Other<1>{1}).store_put(Other<2>{2}).store_put(Other<3>{3});
  return layer;
}

void BM_MapLookup(benchmark::State& state) {
  std::unordered_map<TypeId, int, TypeIdHash> map{
      {type_id<Wanted>, 1}, {type_id<Other<1>>, 1}, {type_id<Other<2>>, 2}, {type_id<Other<3>>, 3}};
  for (auto _ : state) {
    TypeId key = type_id<Wanted>;
    benchmark::DoNotOptimize(key);
    auto found = map.find(key);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_MapLookup);

void BM_BagOwnLayer(benchmark::State& state) {
  ConfigBag bag;
  bag.interceptor_state() = settings_layer("interceptor_state");
  for (auto _ : state) benchmark::DoNotOptimize(bag.load<Wanted>());
}
BENCHMARK(BM_BagOwnLayer);

void bag_oldest_frozen(benchmark::State& state, int empty_layers) {
  ConfigBag bag;
  bag.push_shared_layer(settings_layer("oldest").freeze());
  for (int i = 0; i < empty_layers; ++i) bag.push_shared_layer(Layer("empty").freeze());
  for (auto _ : state) benchmark::DoNotOptimize(bag.load<Wanted>());
}
BENCHMARK_CAPTURE(bag_oldest_frozen, alone, 0);
BENCHMARK_CAPTURE(bag_oldest_frozen, under_20_empty, 20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::real_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Goals: own layer at most 1.5x the map; 20 empty layers at most 2x.
  const bool own = reporter.print_ratio("bag_own_layer/map_lookup", "BM_BagOwnLayer", "BM_MapLookup");
  const bool empty = reporter.print_ratio("oldest_frozen_under_20_empty/alone", "bag_oldest_frozen/under_20_empty",
                                          "bag_oldest_frozen/alone");
  return own && empty ? 0 : 1;
}
