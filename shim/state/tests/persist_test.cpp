#include "shim/state/persist.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim::state {
namespace {

namespace fs = std::filesystem;
using platform::log::Level;

constexpr std::string_view kPersistId = "0123456789abcdef0123";

class PersistedRecords : public ::testing::Test {
 protected:
  fs::path dir() const { return tree_.paths().root() / "run/kelvo-sandbox" / kPersistId; }
  std::optional<std::string> read(std::string_view name) const {
    auto text = platform::fs::read_file(dir() / name, platform::testing::kFileMaxBytes);
    return text ? std::optional(std::move(*text)) : std::nullopt;
  }

  std::vector<platform::testing::LogCapture::Line> warnings() const {
    std::vector<platform::testing::LogCapture::Line> found;
    for (auto& line : logs_.lines()) {
      if (line.level == Level::Warn) found.push_back(line);
    }
    return found;
  }

  platform::testing::LogCapture logs_{"info"};
  platform::testing::HostTree tree_;
};

TEST_F(PersistedRecords, NetworkMetadataIsRewrittenWithEachHostVeth) {
  const std::vector<std::string> veths{"veth0", "veth1"};
  persist_network_metadata(tree_.paths(), kPersistId, "/var/run/netns/cni-1", "tap-01234567", {});
  EXPECT_EQ(read("metadata"), "netns=/var/run/netns/cni-1\ntap=tap-01234567");

  persist_network_metadata(tree_.paths(), kPersistId, "/var/run/netns/cni-1", "tap-01234567", veths);
  EXPECT_EQ(read("metadata"), "netns=/var/run/netns/cni-1\ntap=tap-01234567\nhostveth=veth0\nhostveth=veth1");
  EXPECT_FALSE(fs::exists(dir() / "metadata.tmp"));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PersistedRecords, VmPidNamesTheLiveProcessAndNothingOnceItIsGone) {
  boost::asio::io_context io;
  auto child = platform::process::spawn(io.get_executor(), platform::process::Command({"sleep", "600"}));
  ASSERT_TRUE(child) << child.error().to_string();
  const auto pid = static_cast<std::uint32_t>(child->pid());

  persist_vm_pid(tree_.paths(), kPersistId, pid);
  struct stat own {};
  ASSERT_EQ(::fstat(child->pidfd(), &own), 0);
  EXPECT_EQ(read("vm.pid"), fmt::format(R"({{"pid":{},"inode_id":{}}})", pid, own.st_ino));

  ASSERT_TRUE(fs::remove(dir() / "vm.pid"));
  ASSERT_TRUE(child->kill(SIGKILL));
  ASSERT_TRUE(platform::testing::run(io, child->wait()));
  persist_vm_pid(tree_.paths(), kPersistId, pid);
  EXPECT_FALSE(read("vm.pid"));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(PersistedRecords, AFailedWriteIsOneWarningWithItsCauses) {
  ASSERT_TRUE(platform::fs::write_file(tree_.paths().root() / "run", ""));

  persist_network_metadata(tree_.paths(), kPersistId, "/var/run/netns/cni-1", "tap-01234567", {});
  persist_vm_pid(tree_.paths(), kPersistId, static_cast<std::uint32_t>(::getpid()));
  persist_network_metadata(tree_.paths(), kPersistId, "/var/run/netns/cni-1\nhostveth=eth9", "tap-01234567", {});

  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 3u);
  for (const auto& line : warned) EXPECT_EQ(line.target, "kelvo_sandbox_shim::shim");
  EXPECT_EQ(warned[0].message, "Failed to persist network metadata: Not a directory (os error 20)");
  EXPECT_EQ(warned[1].message, "Failed to persist VM pid: write vm.pid state file: Not a directory (os error 20)");
  EXPECT_EQ(warned[2].message, "Failed to persist network metadata: network metadata: netns path holds a line break");
}

}  // namespace
}  // namespace kelvo::shim::state
