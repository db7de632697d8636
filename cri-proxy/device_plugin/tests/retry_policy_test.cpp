#include "cri-proxy/device_plugin/retry_policy.hpp"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::cri_proxy::device_plugin {
namespace {

using namespace std::chrono_literals;
using Waits = std::vector<RetryPolicy::Duration>;

Waits all_waits(const RetryPolicy& policy) {
  Waits waits;
  RetryWaits run(policy);
  while (auto wait = run.next()) waits.push_back(*wait);
  return waits;
}

Waits readiness_waits() {
  Waits waits{100ms, 200ms, 400ms};
  waits.insert(waits.end(), 238, 500ms);
  return waits;
}

TEST(DevicePluginRetryPolicy, WaitsDoubleUpToTheLongestWhileTheirSumStaysWithinTheLimit) {
  const struct {
    const char* name;
    RetryPolicy policy;
    Waits waits;
    RetryPolicy::Duration sum;
  } cases[] = {
      {"kubelet readiness", kKubeletReadiness, readiness_waits(), 119700ms},
      {"registration", kRegistration, {1s, 2s, 4s, 8s, 16s, 30s, 30s}, 91s},
      {"a sum equal to the limit is allowed", RetryPolicy(1s, 2s, 5s), {1s, 2s, 2s}, 5s},
      {"a first wait beyond the limit gives up at once", RetryPolicy(2s, 2s, 1s), {}, 0s},
  };
  for (const auto& c : cases) {
    const Waits waits = all_waits(c.policy);
    EXPECT_EQ(waits, c.waits) << c.name;
    EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), RetryPolicy::Duration(0)), c.sum) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::cri_proxy::device_plugin
