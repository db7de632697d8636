/*
 * Loads real objects into the kernel and checks what the loader wrote, how it refuses and how it
 * copes without kernel BTF. The globals are read back with bpftool from the live map, which covers
 * the whole way from TapFilterConfig through the BTF lookup to the kernel. It therefore needs
 * bpftool and the right to load programs.
 */
#include "build_paths.hpp"
#include "tap-filter/loader.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/netns.hpp"
#include "tap-filter/tests/frames.hpp"

namespace kelvo::tap_filter {
namespace {

using namespace testing;

// The `.rodata` globals by name, as bpftool shows them through the BTF.
nlohmann::json rodata(const LoadedFilter& filter) {
  // The descriptor means something only in this process, so its map's kernel-wide id is fetched
  // for bpftool. The filter must stay alive meanwhile, as it keeps the map in existence.
  bpf_map_info info{};
  __u32 length = sizeof(info);
  if (bpf_obj_get_info_by_fd(filter.global_data_fd(".rodata"), &info, &length) != 0)
    throw std::runtime_error("map info");
  const auto dump = nlohmann::json::parse(
      platform::testing::run_command({"bpftool", "-j", "map", "dump", "id", std::to_string(info.id)}));
  nlohmann::json globals;
  // The section is dumped as a list of one-variable objects, merged here into one object keyed by
  // name.
  for (const auto& variable : dump.at(0).at("formatted").at("value").at(".rodata")) globals.update(variable);
  return globals;
}

TEST(TapEgressLoader, WritesTheDnsBucketForEachRate) {
  // Each burst is 100 intervals. Rate 3 truncates to 333,333,333 ns, 512 divides evenly, and
  // 600,000,000 truncates from 1.67 to 1.
  const struct {
    std::uint64_t rate;
    std::uint64_t interval;
    std::uint64_t burst;
  } cases[] = {
      {0, 0, 0},
      {3, 333'333'333, 33'333'333'300},
      {100, 10'000'000, 1'000'000'000},
      {512, 1'953'125, 195'312'500},
      {600'000'000, 1, 100},
  };
  for (const auto& c : cases) {
    auto filter = load(TapFilterConfig(c.rate, 100, std::nullopt, std::nullopt, std::nullopt));
    // ASSERT, because the filter is dereferenced next.
    ASSERT_TRUE(filter) << filter.error().to_string();
    const auto globals = rodata(*filter);
    EXPECT_EQ(globals.at("tf_dns_interval_ns"), c.interval) << c.rate;
    EXPECT_EQ(globals.at("tf_dns_burst_ns"), c.burst) << c.rate;
  }
}

TEST(TapEgressLoader, WritesTheAddressesAndTheirPresence) {
  auto filter = load(TapFilterConfig(100, 100, v4(10, 1, 2, 3), v6(0x20010db800000000, 5), std::nullopt));
  ASSERT_TRUE(filter) << filter.error().to_string();
  const auto globals = rodata(*filter);
  EXPECT_EQ(globals.at("tf_has_v4"), 1);
  EXPECT_EQ(globals.at("tf_pod_v4"), v4(10, 1, 2, 3));
  EXPECT_EQ(globals.at("tf_has_v6"), 1);
  // An absent gateway must clear its flag even though the pod has an IPv6 address.
  EXPECT_EQ(globals.at("tf_has_gw6"), 0);

  auto v6_only = load(TapFilterConfig(100, 100, std::nullopt, v6(0x20010db800000000, 5), std::nullopt));
  ASSERT_TRUE(v6_only);
  EXPECT_EQ(rodata(*v6_only).at("tf_has_v4"), 0);
  EXPECT_EQ(rodata(*v6_only).at("tf_pod_v4"), 0);
}

std::vector<std::byte> object_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(build_paths::kTapFilterTestObjects) / (name + ".bpf.o"), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // Opening a missing file does not throw; it just reads as empty.
  if (bytes.empty()) throw std::runtime_error("missing test object " + name);
  const auto* begin = reinterpret_cast<const std::byte*>(bytes.data());
  return {begin, begin + bytes.size()};
}

TEST(TapEgressLoader, RefusesObjectsEachWithItsOwnError) {
  const TapFilterConfig config(100, 100, v4(10, 0, 0, 5), std::nullopt, std::nullopt);
  // The cases follow the order of load_object's checks. Globals are written first, so the last
  // three objects must define all eight with the right widths to reach their own error.
  const struct {
    const char* object;
    TapEgressError::Kind kind;
    std::string text;
  } cases[] = {
      {"missing_global", TapEgressError::Kind::LoadObject,
       "loading the TAP egress classifier: global tf_dns_burst_ns not found in .rodata"},
      {"no_tap_egress", TapEgressError::Kind::NoProgram,
       "TAP egress classifier object has no program named tap_egress"},
      {"xdp_program", TapEgressError::Kind::LoadProgram,
       "loading the TAP egress program: program tap_egress is not a traffic-control classifier"},
      {"verifier_refusal", TapEgressError::Kind::LoadProgram,
       "loading the TAP egress program: Invalid argument (os error 22)\nverifier log:\n"},
  };
  for (const auto& c : cases) {
    auto filter = load_object(object_file(c.object), config);
    ASSERT_FALSE(filter) << c.object;
    EXPECT_EQ(filter.error().kind(), c.kind) << c.object;
    // Only the beginning is compared, because the verifier's text that follows depends on the
    // kernel.
    EXPECT_EQ(filter.error().to_string().substr(0, c.text.size()), c.text) << c.object;
  }
  platform::testing::LogCapture log("warn");
  auto refused = load_object(object_file("verifier_refusal"), config);
  ASSERT_FALSE(refused);
  // The errno text spells "Invalid" with a capital, so a lower-case match must come from the
  // verifier log.
  EXPECT_NE(refused.error().to_string().find("invalid"), std::string::npos) << refused.error().to_string();
  // libbpf's own account of the refusal goes to the process's logger.
  const auto lines = log.lines();
  // Requires the program's name under the loader's log target, which shows that libbpf_print was
  // installed and let the warning through.
  EXPECT_TRUE(std::ranges::any_of(lines, [](const auto& line) {
    return line.target == "kelvo_sandbox_shim::tap_filter" && line.message.find("tap_egress") != std::string::npos;
  }));
}

TEST(TapEgressLoader, LoadsWithoutKernelBtf) {
  // An empty tree has no vmlinux file, so kernel_btf returns an empty path and the load goes on
  // without it.
  platform::testing::HostTree host;
  auto without = load(TapFilterConfig(100, 100, v4(10, 0, 0, 5), std::nullopt, std::nullopt), host.paths());
  ASSERT_TRUE(without) << without.error().to_string();
  EXPECT_TRUE(passes(*without, ethernet(0x0806, Bytes(28, 0))));
  // Now the file exists but does not parse, which must end the same way.
  host.holds("/sys/kernel/btf/vmlinux", "not BTF");
  auto garbled = load(TapFilterConfig(100, 100, v4(10, 0, 0, 5), std::nullopt, std::nullopt), host.paths());
  EXPECT_TRUE(garbled) << garbled.error().to_string();
}

}  // namespace
}  // namespace kelvo::tap_filter
