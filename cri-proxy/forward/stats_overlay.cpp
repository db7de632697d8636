#include "cri-proxy/forward/stats_overlay.hpp"

#include "cri-proxy/forward/forward_call.hpp"
#include "cri-proxy/forward/handlers.hpp"

namespace kelvo::cri_proxy::forward {

namespace cri = runtime::v1;
using platform::Awaitable;

namespace {

void overlay(const StorageStatsCache::Figures& figures, cri::ContainerStats& stats) {
  if (!stats.has_attributes()) return;
  const auto found = figures.find(stats.attributes().id());
  if (found == figures.end()) return;
  // A layer created here has timestamp 0 and no fs_id: the figures are not containerd's.
  auto& layer = *stats.mutable_writable_layer();
  layer.mutable_used_bytes()->set_value(found->second.used_bytes);
  layer.mutable_inodes_used()->set_value(found->second.inodes_used);
}

// Runs the forward and, on a reply, patches the runs of ContainerStats that
// `patch` picks from the decoded reply; statuses pass unchanged.
template <class Response, class Patch>
Awaitable<Outcome> forward_with_overlay(ProxyState& state, const Call& call, Patch patch) {
  Outcome outcome = co_await forward(state, call, call.request);
  if (!outcome) co_return outcome;
  auto response = decode<Response>(outcome->message);
  patch(state.storage_stats, response);
  outcome->message = buffer_of(response.SerializeAsString());
  co_return outcome;
}

}  // namespace

void apply_storage_stats(const StorageStatsCache& cache,
                         google::protobuf::RepeatedPtrField<cri::ContainerStats>& stats) {
  cache.with_figures([&](const StorageStatsCache::Figures& figures) {
    for (auto& entry : stats) overlay(figures, entry);
  });
}

void apply_storage_stats(const StorageStatsCache& cache, cri::ContainerStats& stats) {
  cache.with_figures([&](const StorageStatsCache::Figures& figures) { overlay(figures, stats); });
}

Awaitable<Outcome> container_stats(ProxyState& state, const Call& call) {
  auto patch = [](const StorageStatsCache& cache, cri::ContainerStatsResponse& response) {
    if (response.has_stats()) apply_storage_stats(cache, *response.mutable_stats());
  };
  co_return co_await forward_with_overlay<cri::ContainerStatsResponse>(state, call, patch);
}

Awaitable<Outcome> list_container_stats(ProxyState& state, const Call& call) {
  auto patch = [](const StorageStatsCache& cache, cri::ListContainerStatsResponse& response) {
    apply_storage_stats(cache, *response.mutable_stats());
  };
  co_return co_await forward_with_overlay<cri::ListContainerStatsResponse>(state, call, patch);
}

Awaitable<Outcome> pod_sandbox_stats(ProxyState& state, const Call& call) {
  auto patch = [](const StorageStatsCache& cache, cri::PodSandboxStatsResponse& response) {
    if (response.has_stats() && response.stats().has_linux()) {
      apply_storage_stats(cache, *response.mutable_stats()->mutable_linux()->mutable_containers());
    }
  };
  co_return co_await forward_with_overlay<cri::PodSandboxStatsResponse>(state, call, patch);
}

Awaitable<Outcome> list_pod_sandbox_stats(ProxyState& state, const Call& call) {
  auto patch = [](const StorageStatsCache& cache, cri::ListPodSandboxStatsResponse& response) {
    // One hold of the cache per sandbox.
    for (auto& sandbox : *response.mutable_stats()) {
      if (sandbox.has_linux()) apply_storage_stats(cache, *sandbox.mutable_linux()->mutable_containers());
    }
  };
  co_return co_await forward_with_overlay<cri::ListPodSandboxStatsResponse>(state, call, patch);
}

}  // namespace kelvo::cri_proxy::forward
