/*
 * Checks device_throttling on single lines, without a FIFO or registry. The first test runs a
 * table of accepted lines and compares the decoded devices with the expected ones through flat;
 * the second lists lines that must be refused as a whole. The two outcomes differ: an accepted
 * line with nothing to count gives an empty map, a refused one gives nullopt.
 */
#include "shim/vm/metrics/device_metrics.hpp"

#include <gtest/gtest.h>

namespace kelvo::shim::vm::metrics {
namespace {

using Devices = std::map<std::string, throttle::DeviceThrottleCounters>;

// The braces fill the counters by position: rx, tx, rate limiter, I/O engine. net sets the first
// pair and block the second, so a count decoded into the wrong pair fails the comparison.
throttle::DeviceThrottleCounters net(std::uint64_t rx, std::uint64_t tx) { return {rx, tx, 0, 0}; }
throttle::DeviceThrottleCounters block(std::uint64_t rate_limiter, std::uint64_t io_engine) {
  return {0, 0, rate_limiter, io_engine};
}

// A readable form for comparisons.
std::map<std::string, std::array<std::uint64_t, 4>> flat(const Devices& devices) {
  std::map<std::string, std::array<std::uint64_t, 4>> result;
  for (const auto& [key, c] : devices) {
    result[key] = {c.rx_throttled, c.tx_throttled, c.rate_limiter_throttled, c.io_engine_throttled};
  }
  return result;
}

TEST(DeviceThrottling, TakesTheCountersOfNetAndBlockDevicesOnly) {
  struct Case {
    const char* line;
    Devices devices;
  };
  // In the integer cases, 18446744073709551615 is 2^64 - 1 and still fits, while one more is read
  // as a floating-point number and spoils its record. 1e0 is also floating point, and -0 counts as
  // signed, so both are skipped although their values are whole.
  const Case cases[] = {
      {R"({"net_eth0":{"rx_rate_limiter_throttled":3,"tx_rate_limiter_throttled":0,"rx_bytes_count":77}})",
       {{"net_eth0", net(3, 0)}}},
      // Prefixes are byte-exact and "net_" alone qualifies.
      {R"({"net":{"rx_rate_limiter_throttled":3},"blocks_x":[1,1],"NET_a":[1],"net_":[7]})", {{"net_", net(7, 0)}}},
      // A malformed device is skipped alone.
      {R"({"block_rootfs":"x","block_overlay":{"rate_limiter_throttled_events":2,"io_engine_throttled_events":1}})",
       {{"block_overlay", block(2, 1)}}},
      {R"({"net_eth0":{"rx_rate_limiter_throttled":0,"tx_rate_limiter_throttled":0},"block_a":[0]})", {}},
      // The array form: at most two counters in field order.
      {R"({"net_a":[1,2],"block_b":[5],"net_c":[1,2,3],"net_d":[],"block_e":[1,[2]]})",
       {{"net_a", net(1, 2)}, {"block_b", block(5, 0)}}},
      // Counters are unsigned 64-bit integers.
      {R"({"net_a":{"rx_rate_limiter_throttled":-1},"net_b":{"tx_rate_limiter_throttled":1.5},)"
       R"("net_c":{"rx_rate_limiter_throttled":18446744073709551616},"net_d":{"rx_rate_limiter_throttled":null},)"
       R"("net_e":{"tx_rate_limiter_throttled":18446744073709551615},"net_f":{"rx_rate_limiter_throttled":"1"},)"
       R"("net_g":[-0,5],"net_h":[1e0,5],"net_i":[0,5]})",
       {{"net_e", net(0, UINT64_MAX)}, {"net_i", net(0, 5)}}},
      // A counter named twice spoils its record; other fields may repeat and nest.
      {R"({"net_a":{"rx_rate_limiter_throttled":1,"rx_rate_limiter_throttled":2},)"
       R"("block_b":{"x":1,"x":{"io_engine_throttled_events":[9]},"io_engine_throttled_events":4}})",
       {{"block_b", block(0, 4)}}},
      // Other members may hold anything.
      {R"({"utc_timestamp_ms":1,"api_server":{"net_x":[1]},"list":[{"block_y":[1]}],"net_z":[0,4]})",
       {{"net_z", net(0, 4)}}},
      // The last of two members with one name counts, spoilt or not.
      {R"({"net_a":[1],"net_a":[2]})", {{"net_a", net(2, 0)}}},
      {R"({"net_a":{"rx_rate_limiter_throttled":1,"rx_rate_limiter_throttled":1},"net_a":[3]})", {{"net_a", net(3, 0)}}},
      {R"({"net_a":[3],"net_a":{"tx_rate_limiter_throttled":1,"tx_rate_limiter_throttled":1},"net_b":[1]})",
       {{"net_b", net(1, 0)}}},
  };
  for (const auto& c : cases) {
    const auto devices = device_throttling(c.line);
    // Stops the test here on a refused line, since the next check dereferences the result.
    ASSERT_TRUE(devices) << c.line;
    EXPECT_EQ(flat(*devices), flat(c.devices)) << c.line;
  }
}

TEST(DeviceThrottling, RefusesALineThatIsNotOneJsonObject) {
  // The outer object and 64 arrays make 65 nested containers, which must exceed the reader's depth
  // limit. The net_a record before them is well formed, so the depth alone causes the refusal.
  const std::string too_deep = R"({"net_a":[1],"x":)" + std::string(64, '[') + std::string(64, ']') + "}";
  // The later entries hold a byte that is not valid UTF-8 and a leading byte order mark; both
  // refuse the line even though its device record is good.
  for (const char* line : {R"({"net_a":[1]} x)", R"({"net_a":[1]}{})", "[1,2]", "\"net_a\"", "{", "", "7",
                           "{\"net_a\":[1],\"s\":\"\xff\"}", "\xEF\xBB\xBF{\"net_a\":[1]}", too_deep.c_str()}) {
    EXPECT_FALSE(device_throttling(line)) << line;
  }
}

}  // namespace
}  // namespace kelvo::shim::vm::metrics
