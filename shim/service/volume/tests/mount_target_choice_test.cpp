// The choice among the mount targets the file-system service lists.
#include "shim/service/volume/mount_target_choice.hpp"

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "shim/service/log_target.hpp"

namespace kelvo::shim::service::volume {
namespace {

using qiz::sdk::yrs::describe_mount_targets::LifeCycleState;
using qiz::sdk::yrs::describe_mount_targets::MountTargetDescription;
using Targets = std::vector<MountTargetDescription>;

constexpr std::string_view kZone = "use1-az1";
constexpr std::string_view kFs = "fs-1";

MountTargetDescription target(std::string_view state, std::optional<std::string> zone, std::optional<std::string> ipv4,
                              std::optional<std::string> ipv6 = std::nullopt) {
  return MountTargetDescription{.mount_target_id = "fsmt-1",
                                .file_system_id = std::string(kFs),
                                .subnet_id = "subnet-1",
                                .life_cycle_state = LifeCycleState::from_wire(state),
                                .ip_address = std::move(ipv4),
                                .ipv6_address = std::move(ipv6),
                                .availability_zone_id = std::move(zone)};
}

MountTargetDescription available(std::optional<std::string> zone, std::optional<std::string> ipv4,
                                 std::optional<std::string> ipv6 = std::nullopt) {
  return target("available", std::move(zone), std::move(ipv4), std::move(ipv6));
}

std::string cross_zone(std::string_view address, std::string_view zone) {
  return fmt::format(
      "no Available mount target in parent AZ use1-az1 for fs-1; using {} in AZ {}. This mount may incur cross-AZ "
      "data-transfer charges.",
      address, zone);
}

constexpr std::string_view kNoAddress = "no mount target has an IPv4 or IPv6 address for fs-1";

struct Case {
  std::string name;
  Targets targets;
  std::string outcome;  // the address, or the error's text
  bool chosen;
  std::string warning{};
};

TEST(YrsMountTargetLookup, TheChoiceFollowsZoneStateAndAddress) {
  const Case cases[] = {
      {"both addresses", {available("use1-az1", "10.0.0.1", "fd00::1")}, "10.0.0.1", true},
      {"IPv6 only", {available("use1-az1", std::nullopt, "fd00::1")}, "fd00::1", true},
      {"same zone without address before another zone",
       {available("use1-az1", std::nullopt), available("use1-az2", "10.0.2.1")},
       "10.0.2.1",
       true,
       cross_zone("10.0.2.1", "use1-az2")},
      {"first of two in the zone", {available("use1-az1", "10.0.0.1"), available("use1-az1", "10.0.0.2")}, "10.0.0.1",
       true},
      {"zone compared exactly",
       {available("USE1-AZ1", "10.0.0.9"), available("use1-az1", "10.0.0.1")},
       "10.0.0.1",
       true},
      {"all Creating",
       {target("creating", "use1-az1", "10.0.0.1"), target("creating", "use1-az1", "10.0.0.2")},
       "no mount targets in Available state for fs-1 (returned=2)",
       false},
      {"other states and unknown ones never count",
       {target("deleting", "use1-az1", "10.0.0.1"), target("Available", "use1-az1", "10.0.0.2")},
       "no mount targets in Available state for fs-1 (returned=2)",
       false},
      {"empty list", {}, "no mount targets in Available state for fs-1 (returned=0)", false},
      {"one Available without address", {available("use1-az1", std::nullopt)}, std::string(kNoAddress), false},
      {"cross zone without zone id", {available(std::nullopt, "10.0.3.1")}, "10.0.3.1", true,
       cross_zone("10.0.3.1", "unknown")},
      // What reaches the guest's mount options is an address literal or nothing.
      {"empty address", {available("use1-az1", "")}, std::string(kNoAddress), false},
      {"options in the address", {available("use1-az1", "10.0.0.1,vers=3")}, std::string(kNoAddress), false},
      {"IPv6 in the IPv4 field", {available("use1-az1", "::1")}, std::string(kNoAddress), false},
      {"IPv4 in the IPv6 field", {available("use1-az1", std::nullopt, "10.0.0.1")}, std::string(kNoAddress), false},
      {"a bad IPv4 address falls to the IPv6 one", {available("use1-az1", "10.0.0.1,vers=3", "fd00::1")}, "fd00::1",
       true},
      {"a bad address in the zone falls to another zone",
       {available("use1-az1", "10.0.0.1 "), available("use1-az2", "10.0.2.1")},
       "10.0.2.1",
       true,
       cross_zone("10.0.2.1", "use1-az2")},
  };
  for (const auto& c : cases) {
    platform::testing::LogCapture logs("warn");
    const auto chosen = select_mount_target(c.targets, kZone, kFs);
    ASSERT_EQ(chosen.has_value(), c.chosen) << c.name;
    EXPECT_EQ(chosen ? *chosen : chosen.error().to_string(), c.outcome) << c.name;
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      if (line.target == kServiceLogTarget) warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning}) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::shim::service::volume
