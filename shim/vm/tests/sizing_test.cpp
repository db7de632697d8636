#include "shim/vm/sizing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"

namespace kelvo::shim::vm {
namespace {

runtime::v1::PodSandboxConfig pod(std::int64_t cpu_shares, std::optional<std::string> memory_bytes,
                                  std::optional<std::string> image_count = std::nullopt) {
  runtime::v1::PodSandboxConfig config;
  config.mutable_linux()->mutable_resources()->set_cpu_shares(cpu_shares);
  if (memory_bytes) (*config.mutable_annotations())["kelvo-sandbox.io/memory-request-bytes"] = *memory_bytes;
  if (image_count) (*config.mutable_annotations())["kelvo-sandbox.io/image-count"] = *image_count;
  return config;
}

TEST(Sizing, NoResourcesMeansTheDefaultsSilently) {
  platform::testing::LogCapture logs;
  runtime::v1::PodSandboxConfig config;
  (*config.mutable_annotations())["kelvo-sandbox.io/memory-request-bytes"] = "0";  // not even read
  EXPECT_EQ(sizing_from_cri_resources(config), (MachineSize{1, 1024}));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Sizing, MemoryComesFromTheAnnotationInEvenMib) {
  struct Case {
    std::optional<std::string> bytes;
    std::uint32_t mib;
    bool warned;
  };
  const Case cases[] = {
      {"1048576", 2, true},    // 1 MiB, rounded up to even
      {"1", 2, true},
      {"157286400", 150, true},
      {"158334976", 152, false},  // 151 MiB, then even
      {"4294967296", 4096, false},
      {"18446744073709551615", 4294967295u, false},  // capped, and odd stays at the cap
      {"-1", 1024, false},
      {"", 1024, false},
      {"+", 1024, false},
      {"12abc", 1024, false},
      {"123456789012345678901", 1024, false},  // 21 digits
      {std::nullopt, 1024, false},
  };
  for (const auto& c : cases) {
    platform::testing::LogCapture logs;
    auto size = sizing_from_cri_resources(pod(1024, c.bytes, "3"));
    ASSERT_TRUE(size) << c.bytes.value_or("<absent>");
    EXPECT_EQ(size->mem_size_mib, c.mib) << c.bytes.value_or("<absent>");
    EXPECT_EQ(logs.contains("(3 unique images); the guest may fail to boot"), c.warned) << c.bytes.value_or("<absent>");
  }
}

TEST(Sizing, ZeroBytesIsNoGuestMemory) {
  for (const char* zero : {"0", "+0"}) {
    auto size = sizing_from_cri_resources(pod(1024, zero, "3"));
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().kind(), VmError::Kind::NoGuestMemory);
    EXPECT_TRUE(size.error().to_string().starts_with("guest memory is 0 MiB (3 unique images): ")) << zero;
  }
  EXPECT_TRUE(sizing_from_cri_resources(pod(1024, "0", "x")).error().to_string().starts_with(
      "guest memory is 0 MiB (0 unique images)"));
}

TEST(Sizing, VcpusFromCpuShares) {
  struct Case {
    std::int64_t shares;
    std::uint8_t vcpus;
  };
  const Case cases[] = {{0, 1}, {-2, 1}, {1, 1}, {1024, 1}, {1025, 2}, {261120, 255}, {261121, 255}, {INT64_MAX, 255}};
  for (const auto& c : cases) EXPECT_EQ(sizing_from_cri_resources(pod(c.shares, "2147483648"))->vcpu_count, c.vcpus) << c.shares;
  EXPECT_EQ((MachineSize{2, 1024}).debug_string(), "MachineSize { vcpu_count: 2, mem_size_mib: 1024 }");
}

TEST(EphemeralStorage, InMibRoundedUpAndAtLeast500WithEveryNumberLogged) {
  constexpr std::string_view kKey = "kelvo-sandbox.io/ephemeral-storage-bytes";
  struct Case {
    std::optional<std::string> bytes;
    std::uint64_t mib;
    std::string_view logged;  // the number in the info line; empty: no line
  };
  const Case cases[] = {
      {std::nullopt, 10240, ""},
      {"", 10240, ""},
      {"0", 10240, "0"},
      {"1", 500, "1"},
      {"524288000", 500, "524288000"},
      {"524288001", 501, "524288001"},
      {"10737418240", 10240, "10737418240"},
      {"21474836480", 20480, "21474836480"},
      {"+1048576000", 1000, "1048576000"},
      {"18446744073709551615", 17592186044416, "18446744073709551615"},
      {"18446744073709551616", 10240, ""},
      {"-5", 10240, ""},
      {"1e9", 10240, ""},
      {"1Gi", 10240, ""},
      {"0x10", 10240, ""},
      {" 1", 10240, ""},
      {"1 ", 10240, ""},
      {"+", 10240, ""},
  };
  for (const auto& c : cases) {
    platform::testing::LogCapture logs;
    runtime::v1::PodSandboxConfig config;
    (*config.mutable_annotations())["kelvo-sandbox.io/other"] = "1";
    if (c.bytes) (*config.mutable_annotations())[std::string(kKey)] = *c.bytes;
    const std::string label = c.bytes.value_or("<absent>");
    EXPECT_EQ(ephemeral_storage_bytes(config.annotations()), c.mib) << label;
    EXPECT_EQ(logs.contains("CreateSandbox: ephemeral storage"), !c.logged.empty()) << label;
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains(fmt::format("CreateSandbox: ephemeral storage {} bytes", c.logged))) << label;
    }
  }
}

}  // namespace
}  // namespace kelvo::shim::vm
