#include "platform/testing/containerd_fixture.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kelvo::platform::testing {
namespace {

namespace fs = std::filesystem;

std::string log_of(const PrivateContainerd& containerd) {
  std::ifstream in(containerd.log_path());
  std::ostringstream text;
  text << in.rdbuf();
  return "containerd log:\n" + text.str();
}

// "ctr <args>" with its whole output, for assertion messages.
std::string describe(const std::vector<std::string>& args, const process::Output& output) {
  std::string line = "ctr";
  for (const auto& arg : args) line += " " + arg;
  return line + ": " + output.status.to_string() + "\nstdout:\n" + output.out + "\nstderr:\n" + output.err;
}

TEST(PrivateContainerd, ServesFromItsOwnDirectoryAndLeavesNothingBehind) {
  if (!PrivateContainerd::installed()) GTEST_SKIP() << PrivateContainerd::kContainerdBinary << " is not installed";
  auto containerd = PrivateContainerd::start();
  ASSERT_TRUE(containerd) << containerd.error().to_string();
  auto& ctd = **containerd;
  const fs::path dir = ctd.dir();
  const pid_t pid = ctd.pid();
  ASSERT_GT(pid, 0);

  EXPECT_EQ(fs::path(ctd.grpc_address()).parent_path(), dir);
  EXPECT_EQ(ctd.ttrpc_address(), ctd.grpc_address() + ".ttrpc");
  EXPECT_TRUE(fs::is_socket(ctd.grpc_address()));
  EXPECT_TRUE(fs::is_socket(ctd.ttrpc_address()));
  // What its shims inherit: an instance metadata endpoint that nothing serves.
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  EXPECT_NE(variables.find(std::string("QIZ_VX9_METADATA_SERVICE_ENDPOINT=") + PrivateContainerd::kNoMetadataService +
                           '\0'),
            std::string::npos);

  auto version = ctd.ctr({"version"});
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_TRUE(version->status.success()) << describe({"version"}, *version) << log_of(ctd);
  EXPECT_NE(version->out.find("Server"), std::string::npos) << describe({"version"}, *version);

  // A write that lands in this instance's metadata store, not the machine's.
  auto created = ctd.ctr({"namespaces", "create", "kelvo-fixture"});
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_TRUE(created->status.success()) << describe({"namespaces", "create"}, *created) << log_of(ctd);
  auto listed = ctd.ctr({"namespaces", "ls"});
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->status.success()) << describe({"namespaces", "ls"}, *listed) << log_of(ctd);
  EXPECT_NE(listed->out.find("kelvo-fixture"), std::string::npos) << describe({"namespaces", "ls"}, *listed);
  EXPECT_TRUE(fs::exists(dir / "root" / "io.containerd.metadata.v1.bolt" / "meta.db"));
  EXPECT_TRUE(fs::exists(dir / "opt"));

  containerd->reset();
  EXPECT_FALSE(fs::exists(dir));
  // Reaped, so the pid names no process (nor a zombie) any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(PrivateContainerd, TwoInstancesShareNothing) {
  if (!PrivateContainerd::installed()) GTEST_SKIP() << PrivateContainerd::kContainerdBinary << " is not installed";
  auto first = PrivateContainerd::start();
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = PrivateContainerd::start();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE((*first)->dir(), (*second)->dir());

  auto created = (*first)->ctr({"namespaces", "create", "only-in-first"});
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(created->status.success()) << describe({"namespaces", "create"}, *created);

  auto listed = (*second)->ctr({"namespaces", "ls"});
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_TRUE(listed->status.success()) << describe({"namespaces", "ls"}, *listed) << log_of(**second);
  EXPECT_EQ(listed->out.find("only-in-first"), std::string::npos) << describe({"namespaces", "ls"}, *listed);
}

TEST(PrivateContainerd, MountLeftBelowItsDirectoryIsDetachedNotEmptied) {
  if (!PrivateContainerd::installed()) GTEST_SKIP() << PrivateContainerd::kContainerdBinary << " is not installed";
  char tmpl[] = "/tmp/kctd-keep-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path outside(tmpl);
  std::ofstream(outside / "precious") << "keep";
  fs::path dir;
  {
    auto containerd = PrivateContainerd::start();
    ASSERT_TRUE(containerd) << containerd.error().to_string();
    dir = (*containerd)->dir();
    const fs::path inside = (*containerd)->dir() / "state" / "leftover";
    fs::create_directories(inside);
    ASSERT_EQ(::mount(outside.c_str(), inside.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_FALSE(fs::exists(dir));
  fs::remove_all(outside);
}

}  // namespace
}  // namespace kelvo::platform::testing
