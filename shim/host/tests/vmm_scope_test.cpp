/*
 * Tests moving the VM monitor into a systemd scope, and stopping that scope, against a private
 * D-Bus daemon with a fake systemd on it. The fixture points DBUS_SYSTEM_BUS_ADDRESS at the
 * private bus; the fake appends each call it receives to a JSON lines file, which calls() reads
 * back. Cases compare those records with start_call, and the returned unit name and captured log
 * with what the caller should see. Failures never surface as errors: start returns no unit and
 * logs, stop only logs. A case must call start_systemd itself, since some need a bus with nobody
 * answering.
 */
#include "build_paths.hpp"
#include "shim/host/vmm_scope.hpp"

#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/systemd/private_bus.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "shim/host/scope_properties.hpp"

namespace kelvo::shim::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using platform::log::Level;

constexpr std::uint32_t kScopePid = 4242;
constexpr std::string_view kTarget = "kelvo_sandbox_shim::vmm_scope";
const std::string kSandboxId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Built from kSandboxId, so it must stay below it: globals in one source file are initialised in
// order of definition.
const std::string kUnit = "kelvo-sandbox-" + kSandboxId + ".scope";

// A private system bus for each case; systemd on it is the stand-in, started by the case.
class VmmScopeTest : public ::testing::Test {
 protected:
  // The environment variable is process-wide, so these cases cannot run side by side in one
  // process. TearDown clears it so that later tests do not look for a bus that is gone.
  void SetUp() override {
    auto bus = fakes::systemd::PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().to_string();
    bus_ = std::move(*bus);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    record_ = bus_->dir() / "systemd.jsonl";
    host_ = shared_types::HostPaths(bus_->dir() / "host");
    // A plain directory where the cgroup file system would be: a cgroup v1 host.
    fs::create_directories(host_.root() / "sys/fs/cgroup");
  }
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  // `extra` is passed on to the fake's command line, for example "--fail-with" to make it refuse
  // calls.
  void start_systemd(std::vector<std::string> extra = {}) {
    auto started = bus_->start_fake_systemd(build_paths::kFakeSystemdExecutable, record_, std::move(extra));
    ASSERT_TRUE(started) << started.error().to_string();
  }

  // Runs host::start to its end on io_ and hands back the unit name, or nothing when no scope was
  // created.
  std::optional<std::string> start(std::optional<std::string> cgroup_parent) {
    return platform::testing::run(io_,
                                  host::start(pool_, host_, std::move(cgroup_parent), sandbox_id_, kScopePid));
  }

  void stop(std::string unit) { platform::testing::run(io_, host::stop(pool_, std::move(unit))); }

  // What the stand-in received, one object per call.
  std::vector<Json> calls() const {
    // A record file that does not exist yet reads as empty text and gives no calls, so a case can
    // also assert that nothing was sent.
    std::vector<Json> calls;
    std::istringstream lines(platform::fs::read_file(record_, platform::testing::kFileMaxBytes).value_or(""));
    for (std::string line; std::getline(lines, line);) calls.push_back(Json::parse(line));
    return calls;
  }

  // Both order and content count: JSON arrays compare element by element, and ordered_json also
  // compares object keys in insertion order. A new or moved property in the code under test
  // therefore needs the same change here. The type strings are D-Bus signatures, such as "au" for
  // an array of unsigned 32-bit integers, and the stop timeout of 10000000 microseconds is 10
  // seconds.
  static Json start_call(std::string_view slice, std::string_view io_accounting) {
    auto property = [](std::string_view name, std::string_view type, Json value) {
      return Json{{"name", name}, {"type", type}, {"value", std::move(value)}};
    };
    return Json{
        {"member", "StartTransientUnit"},
        {"name", kUnit},
        {"mode", "replace"},
        {"properties", Json::array({
                           property("CPUAccounting", "b", true),
                           property("MemoryAccounting", "b", true),
                           property("TasksAccounting", "b", true),
                           property(io_accounting, "b", true),
                           property("DefaultDependencies", "b", false),
                           property("Description", "s", fmt::format("Kelvo sandbox VM monitor {}:{}", slice, kUnit)),
                           property("Slice", "s", slice),
                           property("Delegate", "b", true),
                           property("PIDs", "au", Json::array({kScopePid})),
                           property("TimeoutStopUSec", "t", 10000000),
                       })},
        {"aux", Json::array()},
    };
  }

  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{1};
  std::unique_ptr<fakes::systemd::PrivateBus> bus_;
  fs::path record_;
  shared_types::HostPaths host_;
  shared_types::SandboxId sandbox_id_ = shared_types::SandboxId::parse(kSandboxId).value();
};

TEST_F(VmmScopeTest, SendsExactlyThePropertyListForTheLastSliceOfTheParent) {
  start_systemd();
  const auto slice = "kubepods-burstable-podabc.slice";
  platform::testing::LogCapture logs("info");

  // Only the last of the three pieces becomes the Slice property; the ones before it are not sent.
  EXPECT_EQ(start("/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podabc.slice"), kUnit);

  const auto received = calls();
  ASSERT_EQ(received.size(), 1u);
  // The fixture's sys/fs/cgroup is a plain directory, hence BlockIOAccounting rather than
  // IOAccounting.
  EXPECT_EQ(received[0], start_call(slice, "BlockIOAccounting")) << received[0].dump();
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, Level::Info);
  EXPECT_EQ(logs.lines()[0].target, kTarget);
  EXPECT_EQ(logs.lines()[0].message, fmt::format("VMM scope: created {} for pid 4242", kUnit));
}

TEST_F(VmmScopeTest, AsksForIoAccountingOnACgroupV2Host) {
  std::optional<fs::path> cgroup2;
  // A pure v2 host mounts cgroup2 at the first path, a hybrid host at the second; the first match
  // wins.
  for (const fs::path candidate : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (!cgroup2 && is_cgroup2(candidate)) cgroup2 = candidate;
  }
  if (!cgroup2) GTEST_SKIP() << "no cgroup v2 mount on this host";
  // The fixture's empty directory has to go first, because the symlink takes its name. Through the
  // link, the file system check on the fake host root reaches the real cgroup2 mount.
  fs::remove(host_.root() / "sys/fs/cgroup");
  fs::create_directory_symlink(*cgroup2, host_.root() / "sys/fs/cgroup");
  start_systemd();

  EXPECT_EQ(start("kubepods.slice"), kUnit);
  const auto received = calls();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], start_call("kubepods.slice", "IOAccounting")) << received[0].dump();
}

TEST_F(VmmScopeTest, LeavesTheVmMonitorInPlaceWithoutABusCallWhenTheParentDoesNotQualify) {
  struct Case {
    std::optional<std::string> cgroup_parent;
    // Unset means the case must log nothing at all.
    std::optional<Level> level;
    std::string message;
  };
  // Three outcomes: a parent that is absent or only slashes is passed over silently, one that is
  // no kubepods slice is logged at info, and one with a ".." or leading "." piece at warn. A
  // trailing slash, as in "kubepods.slice/", already disqualifies the parent. The expected texts
  // are raw strings, so "\t" there is a backslash and a letter: the log shows the tab escaped.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"///", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"/kubepods/burstable/podabc", Level::Info,
       R"(VMM scope: "/kubepods/burstable/podabc" is not a systemd slice, leaving the VMM in place)"},
      {"kubepods.slice/", Level::Info,
       R"(VMM scope: "kubepods.slice/" is not a systemd slice, leaving the VMM in place)"},
      {"system.slice", Level::Info, R"(VMM scope: "system.slice" is not a kubepods slice, leaving the VMM in place)"},
      {"kubepods.slice/../x.slice", Level::Warn,
       R"(VMM scope: cgroup_parent is not a plain relative path: "kubepods.slice/../x.slice")"},
      {"/./kubepods.slice", Level::Warn,
       R"(VMM scope: cgroup_parent is not a plain relative path: "/./kubepods.slice")"},
      {"\t/../kubepods.slice", Level::Warn,
       R"(VMM scope: cgroup_parent is not a plain relative path: "\t/../kubepods.slice")"},
  };
  // The fake is running and would record a call, which gives the empty list at the end its
  // meaning.
  start_systemd();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroup_parent.value_or("<no pod configuration>"));
    // Captures from the lowest level up, so the silent cases cannot pass by logging below info.
    platform::testing::LogCapture logs("trace");
    EXPECT_EQ(start(c.cgroup_parent), std::nullopt);
    const auto lines = logs.lines();
    if (!c.level) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, *c.level);
    EXPECT_EQ(lines[0].target, kTarget);
    EXPECT_EQ(lines[0].message, c.message);
  }
  EXPECT_TRUE(calls().empty());
}

// A "." in the middle is dropped and the slice after it used, in contrast to "/./kubepods.slice",
// which is refused because the "." comes first.
TEST_F(VmmScopeTest, IgnoresDotPiecesAfterTheFirst) {
  start_systemd();
  EXPECT_EQ(start("kubepods.slice/./kubepods-besteffort.slice"), kUnit);
  const auto received = calls();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], start_call("kubepods-besteffort.slice", "BlockIOAccounting"));
}

TEST_F(VmmScopeTest, WarnsAndCarriesOnWhenSystemdFailsOrIsUnreachable) {
  struct Case {
    std::string name;
    bool systemd_runs;
    std::string address;
    std::string reason;
  };
  // A socket path in the bus directory that nothing has created, so connecting fails with error 2.
  const std::string nobody = "unix:path=" + (bus_->dir() / "nobody").native();
  // In this order: systemd, once started, stays on the bus.
  const Case cases[] = {
      {"no bus", false, nobody, "connect to the system bus: No such file or directory (os error 2)"},
      {"no systemd on the bus", false, bus_->address(),
       "StartTransientUnit: org.freedesktop.DBus.Error.ServiceUnknown: "},
      {"refused", true, bus_->address(), "StartTransientUnit: org.freedesktop.systemd1.UnitExists: Unit exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake does start and take the call, but answers with the given D-Bus error.
    if (c.systemd_runs) start_systemd({"--fail-with", "org.freedesktop.systemd1.UnitExists:Unit exists"});
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.address.c_str(), 1);
    platform::testing::LogCapture logs("info");

    EXPECT_EQ(start("kubepods.slice"), std::nullopt);

    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Warn);
    // Only the start and end of the message are compared, because the bus daemon words the rest of
    // the ServiceUnknown error itself.
    const auto prefix = fmt::format("VMM scope: {} not created ({}", kUnit, c.reason);
    EXPECT_TRUE(lines[0].message.starts_with(prefix)) << lines[0].message;
    EXPECT_TRUE(
        lines[0].message.ends_with("); host pod cgroup is unanchored and kubelet may kill the pod on every sync"))
        << lines[0].message;
  }
}

TEST_F(VmmScopeTest, StopsTheUnitAndOnlyLogsAFailure) {
  start_systemd();
  platform::testing::LogCapture logs("info");
  stop(kUnit);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (bus_->dir() / "nobody").native()).c_str(), 1);
  // The address now leads nowhere, so this second stop fails before it reaches the fake; that is
  // why one call but two log lines are expected.
  stop(kUnit);

  const auto received = calls();
  ASSERT_EQ(received.size(), 1u);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(received[0], (Json{{"member", "StopUnit"}, {"name", kUnit}, {"mode", "replace"}}));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].message, "VMM scope: stopped " + kUnit);
  EXPECT_EQ(lines[1].level, Level::Warn);
  EXPECT_EQ(lines[1].message, "VMM scope: connect to the system bus: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvo::shim::host
