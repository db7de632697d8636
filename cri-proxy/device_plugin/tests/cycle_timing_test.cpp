#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "config/enclave_driver.hpp"
#include "cri-proxy/device_plugin/tests/plugin_harness.hpp"

namespace kelvo::cri_proxy::device_plugin {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using testing::PluginHarness;

constexpr std::string_view kSlotsBudget = config::enclave_driver::kPcieSlotsPath;
constexpr std::string_view kSlotsCeiling = config::enclave_driver::kPcieSlotsTotalPath;

TEST(DevicePluginCycle, WaitsForKubeletUnderItsPolicyThenRetriesTheCycle) {
  PluginHarness harness;
  harness.start("2\n", "socket never\n", 2);

  std::vector<std::chrono::milliseconds> waits{100ms, 200ms, 400ms};
  waits.insert(waits.end(), 238, 500ms);
  const auto started = harness.clock().now();
  for (std::size_t i = 0; i < waits.size(); ++i) {
    harness.advance_when(1, [&] { return harness.count(Level::Debug) == i + 1; }, waits[i], "the next wait");
  }
  const std::string refused =
      "connect to " + harness.kubelet_socket().string() + ": No such file or directory (os error 2)";
  harness.wait_until([&] { return harness.count(Level::Error) == 1; }, "the cycle fails");
  EXPECT_EQ(harness.clock().now() - started, 119700ms);

  const auto debug = harness.messages(Level::Debug);
  ASSERT_EQ(debug.size(), 241u);
  EXPECT_EQ(debug[0], "kubelet not ready: " + refused + "; retrying in 100ms");
  EXPECT_EQ(debug[2], "kubelet not ready: " + refused + "; retrying in 400ms");
  EXPECT_EQ(debug[240], "kubelet not ready: " + refused + "; retrying in 500ms");
  EXPECT_EQ(harness.messages(Level::Error)[0], "device plugin cycle failed: " + refused + "; retrying");

  // The next cycle starts 5 s later.
  harness.advance_when(1, [] { return true; }, 4999ms, "the pause");
  harness.advance_when(1, [] { return true; }, 1ms, "the pause");
  harness.wait_until([&] { return harness.count(Level::Info) == 2 && harness.count(Level::Debug) == 242; },
                     "the next cycle waits");
  EXPECT_EQ(harness.messages(Level::Info)[1], "advertising 2 kelvo-sandbox slots (target=2)");

  // Shutting down while waiting says nothing.
  EXPECT_TRUE(harness.shut_down().empty());
}

TEST(DevicePluginCycle, RegistersOnceALateKubeletListens) {
  PluginHarness harness;
  harness.start("1\n", "socket on-command\n", 1);
  harness.advance_when(1, [&] { return harness.count(Level::Debug) == 1; }, 100ms, "the first wait");
  harness.wait_until([&] { return harness.count(Level::Debug) == 2 && harness.clock().sleepers() == 1; },
                     "the second wait");
  harness.command("listen");
  harness.wait_until([&] { return harness.records("listen").size() == 1; }, "kubelet listens");
  harness.clock().advance(200ms);
  harness.wait_until([&] { return harness.device_lists().size() == 1; }, "kubelet sees the devices");
  EXPECT_EQ(harness.count(Level::Debug), 2u);
  EXPECT_EQ(harness.count(Level::Error), 0u);
}

TEST(DevicePluginCycle, GivesUpRegisteringAfterEightRefusals) {
  PluginHarness harness;
  harness.start("2\n", "reject-register 8 UNAVAILABLE kubelet is busy\n", 2);

  // The registration's back-off and the socket check sleep side by side.
  const std::vector<std::chrono::seconds> waits{1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    harness.advance_when(2, [&] { return harness.count(Level::Warn) == i + 1; }, waits[i], "the next back-off");
  }
  harness.wait_until([&] { return harness.count(Level::Error) == 1; }, "the cycle fails");

  const std::string refusal = "kubelet Register RPC: code: UNAVAILABLE message: \"kubelet is busy\"";
  std::vector<std::string> expected;
  for (const char* wait : {"1s", "2s", "4s", "8s", "16s", "30s", "30s"}) {
    expected.push_back("kubelet register failed: " + refusal + ", retrying in " + wait);
  }
  EXPECT_EQ(harness.messages(Level::Warn), expected);
  EXPECT_EQ(harness.messages(Level::Error)[0], "device plugin cycle failed: register with kubelet: " + refusal + "; retrying");
  EXPECT_EQ(harness.records("Register").size(), 8u);
  EXPECT_FALSE(harness.logged("registered kelvo-sandbox device plugin with kubelet"));
}

TEST(DevicePluginCycle, ReRegistersWithAFreshBudgetWhenKubeletRestarts) {
  PluginHarness harness;
  harness.tree().holds(kSlotsCeiling, "4\n");
  harness.start("2\n", "", 32);
  harness.wait_until([&] { return harness.registered_and_watching(); }, "the plugin is registered");
  EXPECT_EQ(harness.device_lists()[0].size(), 4u);

  harness.tree().holds(kSlotsCeiling, "6\n");
  harness.command("restart");
  harness.wait_until([&] { return harness.records("listen").size() == 2; }, "kubelet is back");
  ASSERT_FALSE(std::filesystem::exists(harness.plugin_socket()));
  harness.clock().advance(5s);
  harness.wait_until([&] { return harness.device_lists().size() == 2; }, "kubelet sees the devices again");

  EXPECT_TRUE(harness.logged("device plugin socket removed (kubelet restart?); re-registering"));
  EXPECT_EQ(harness.records("Register").size(), 2u);
  EXPECT_EQ(harness.device_lists()[1].size(), 6u);
  EXPECT_EQ(harness.tree().contents(kSlotsBudget), "6\n");
}

TEST(DevicePluginCycle, RebindsWhenTheSocketGoesWhileRegistering) {
  PluginHarness harness;
  harness.start("1\n", "hang-register\n", 1);
  harness.wait_until([&] { return harness.records("Register").size() == 1 && harness.clock().sleepers() == 1; },
                     "registration is under way");

  std::filesystem::remove(harness.plugin_socket());
  harness.clock().advance(5s);
  harness.wait_until([&] { return harness.records("Register").size() == 2; }, "the plugin registers again");
  EXPECT_TRUE(harness.logged("socket removed during registration (kubelet restart?); rebinding"));
  EXPECT_TRUE(std::filesystem::exists(harness.plugin_socket()));

  // Shutting down while registering says nothing.
  harness.wait_until([&] { return harness.clock().sleepers() == 1; }, "registration is under way again");
  EXPECT_TRUE(harness.shut_down().empty());
}

TEST(DevicePluginCycle, ShutdownWhileRegisteredStopsPromptlyDespiteAHeldStream) {
  PluginHarness harness;
  harness.start("2\n", "hold-list-and-watch\n", 2);
  harness.wait_until([&] { return harness.registered_and_watching(); }, "the plugin is registered");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(harness.shut_down(), std::vector<std::string>{"device plugin stopping"});
  // Held, the stream would keep the supervisor for the harness's whole 20 s wait; the
  // bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  harness.wait_until([&] { return harness.records("ListAndWatch").size() == 2; }, "kubelet sees the stream end");
  EXPECT_EQ(harness.records("ListAndWatch")[1]["code"], 14);  // UNAVAILABLE
}

}  // namespace
}  // namespace kelvo::cri_proxy::device_plugin
