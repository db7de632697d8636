#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "config/enclave_driver.hpp"
#include "cri-proxy/device_plugin/names.hpp"
#include "cri-proxy/device_plugin/tests/plugin_harness.hpp"
#include "platform/testing/private_mounts.hpp"

namespace kelvo::cri_proxy::device_plugin {
namespace {

// Read-only bind mounts stay in the test's own mount namespace.
[[maybe_unused]] auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts("/tmp"));

using nlohmann::json;
using platform::log::Level;
using testing::PluginHarness;

constexpr std::string_view kBudget = config::enclave_driver::kPcieSlotsPath;
constexpr std::string_view kCeiling = config::enclave_driver::kPcieSlotsTotalPath;

// A file that takes no write, not even from root, for as long as this lives.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::filesystem::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(::mount(nullptr, path_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }
  ~ReadOnlyFile() { ::umount2(path_.c_str(), MNT_DETACH); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

 private:
  std::filesystem::path path_;
};

json device(int index) { return {{"ID", "kelvo-sandbox-" + std::to_string(index)}, {"health", "Healthy"}}; }

TEST(DevicePluginRegistration, AdvertisesTheBudgetGrownTowardsTheTarget) {
  const struct {
    const char* name;
    std::uint64_t target;
    std::optional<std::string> ceiling;
    std::string budget;
    bool write_refused;
    std::string budget_after;
    std::optional<std::size_t> advertised;  // none: the cycle fails
  } cases[] = {
      {"grown to the ceiling", 32, "16\n", "8\n", false, "16\n", 16},
      {"grow refused", 32, "16\n", "8\n", true, "8\n", 8},
      {"budget above the target", 32, "64\n", "40\n", false, "40\n", 32},
      {"no ceiling", 32, std::nullopt, "8\n", false, "32\n", 32},
      {"unparsable ceiling", 5, "lots\n", "1\n", false, "5\n", 5},
      {"target 0", 0, "16\n", "8\n", false, "8\n", 0},
      {"unparsable budget", 32, "16\n", "abc\n", false, "abc\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginHarness harness;
    harness.tree().holds(kBudget, c.budget);
    if (c.ceiling) harness.tree().holds(kCeiling, *c.ceiling);
    std::optional<ReadOnlyFile> refusing;
    if (c.write_refused) refusing.emplace(harness.tree().paths()(kBudget));
    harness.start_kubelet();
    harness.start_supervisor(c.target);

    if (!c.advertised) {
      const std::string failed = "device plugin cycle failed: pre-grow kelvo slot budget: parsing " +
                                 harness.tree().paths()(kBudget).string() +
                                 " contents \"abc\": invalid digit found in string; retrying";
      harness.wait_until([&] { return harness.logged(failed); }, "the cycle fails");
      harness.shut_down();
      EXPECT_TRUE(harness.records("Register").empty());
      EXPECT_FALSE(std::filesystem::exists(harness.plugin_socket()));
      continue;
    }
    harness.wait_until([&] { return harness.device_lists().size() == 1; }, "kubelet sees the devices");
    harness.shut_down();
    EXPECT_EQ(harness.device_lists().at(0).size(), *c.advertised);
    EXPECT_EQ(harness.tree().contents(kBudget), c.budget_after);
    EXPECT_TRUE(harness.logged(fmt::format("advertising {} kelvo-sandbox slots (target={})", *c.advertised, c.target)));
    refusing.reset();
  }
}

TEST(DevicePluginRegistration, RegistersItsSocketAndServesKubeletsCalls) {
  PluginHarness harness;
  // Left by an earlier process: replaced by the plugin's own socket.
  harness.tree().holds(std::string(kDevicePluginDir) + "/kelvo-sandbox.sock", "stale");
  harness.start("3\n", "", 3);
  harness.wait_until([&] { return harness.device_lists().size() == 1; }, "kubelet sees the devices");

  const auto registers = harness.records("Register");
  ASSERT_EQ(registers.size(), 1u);
  const json options{{"pre_start_required", false}, {"get_preferred_allocation_available", false}};
  EXPECT_EQ(registers[0]["request"], (json{{"version", "v1beta1"},
                                           {"endpoint", "kelvo-sandbox.sock"},
                                           {"resource_name", "kelvo-sandbox.io/kelvo-sandbox"},
                                           {"options", options}}));
  EXPECT_EQ(harness.records("GetDevicePluginOptions").at(0)["reply"], options);
  EXPECT_EQ(harness.device_lists()[0], (json{device(0), device(1), device(2)}));  // no topology
  // Kubelet may list the devices before the plugin's registration call has returned to it.
  harness.wait_until([&] { return harness.logged("registered kelvo-sandbox device plugin with kubelet"); },
                     "the registration is logged");

  struct stat socket_status {};
  ASSERT_EQ(::stat(harness.plugin_socket().c_str(), &socket_status), 0);
  EXPECT_TRUE(S_ISSOCK(socket_status.st_mode));
  EXPECT_EQ(socket_status.st_mode & 07777, 0600u);

  harness.command("allocate kelvo-sandbox-0,kelvo-sandbox-7 other");
  harness.command("allocate");
  harness.command("preferred kelvo-sandbox-0,kelvo-sandbox-1");
  harness.command("prestart kelvo-sandbox-0");
  harness.wait_until([&] { return harness.records("PreStartContainer").size() == 1; }, "the calls are answered");
  const auto allocations = harness.records("Allocate");
  ASSERT_EQ(allocations.size(), 2u);
  const json empty_container{{"envs", json::object()},   {"mounts", json::array()},      {"devices", json::array()},
                             {"annotations", json::object()}, {"cdi_devices", json::array()}};
  EXPECT_EQ(allocations[0]["reply"], (json{{"container_responses", {empty_container, empty_container}}}));
  EXPECT_EQ(allocations[1]["reply"], (json{{"container_responses", json::array()}}));
  EXPECT_EQ(harness.records("GetPreferredAllocation").at(0)["reply"], (json{{"container_responses", json::array()}}));
  EXPECT_EQ(harness.records("PreStartContainer").at(0)["reply"], json::object());
}

TEST(DevicePluginRegistration, AnAbsentBudgetAttributeEndsThePluginForGood) {
  PluginHarness harness;
  harness.start_kubelet();
  harness.start_supervisor(32);
  harness.wait_until([&] { return harness.supervisor_finished(); }, "the supervisor ends");
  harness.tree().holds(kBudget, "8\n");  // loaded too late

  EXPECT_EQ(harness.messages(), std::vector<std::string>{"enclave slot attribute " +
                                                         harness.tree().paths()(kBudget).string() +
                                                         " not present; not advertising kelvo-sandbox.io/kelvo-sandbox"});
  EXPECT_EQ(harness.count(Level::Info), 1u);
  EXPECT_FALSE(std::filesystem::exists(harness.plugin_socket()));
  EXPECT_TRUE(harness.records("Register").empty());
}

}  // namespace
}  // namespace kelvo::cri_proxy::device_plugin
