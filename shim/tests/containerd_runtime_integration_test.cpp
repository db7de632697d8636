// containerd 1.6 runs a container with this executable as its runtime: it
// must start the shim, reach it over ttrpc and get a clear error back.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/oci_archive.hpp"

namespace kelvo::shim {
namespace {

namespace fs = std::filesystem;
using platform::testing::PrivateContainerd;

constexpr std::string_view kImage = "docker.io/library/kelvo-runtime-test:latest";

std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// An OCI image archive with one empty layer (an empty tar archive: two zero blocks).
fs::path build_image(const fs::path& work) {
  return platform::testing::write_oci_archive(work, kImage, "latest", std::string(1024, '\0'),
                                              R"({"Cmd":["/bin/true"]})");
}

TEST(ContainerdRuntime, CreateReachesTheShimAndFailsClearly) {
  if (!PrivateContainerd::installed()) GTEST_SKIP() << "containerd is not installed";
  // containerd finds a runtime's shim as containerd-shim-<name>-<version> on its PATH.
  const fs::path shim_dir = fs::path(build_paths::kShimExecutable).parent_path();
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (shim_dir.string() + ":" + old_path).c_str(), 1);

  auto containerd = PrivateContainerd::start();
  ASSERT_TRUE(containerd) << containerd.error().to_string();
  const fs::path archive = build_image((*containerd)->dir());

  const auto imported = (*containerd)->ctr({"-n", "default", "images", "import", "--all-platforms", archive.string()});
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_TRUE(imported->status.success()) << imported->err << file_text((*containerd)->log_path());

  const auto ran = (*containerd)
                       ->ctr({"-n", "default", "run", "--rm", "--runtime", "io.containerd.kelvo-sandbox.v2",
                              std::string(kImage), "kelvo-runtime-c1"});
  ASSERT_TRUE(ran) << ran.error().to_string();
  const std::string log = file_text((*containerd)->log_path());
  EXPECT_FALSE(ran->status.success());
  // The request reached our Create, which refuses a container before its pod sandbox started.
  EXPECT_NE(ran->err.find(R"x(Others("Other: sandbox not running"))x"), std::string::npos) << ran->err << "\n" << log;
  EXPECT_NE(log.find("Shim successfully started, waiting for exit signal..."), std::string::npos) << log;

  fs::remove_all(fs::path("/run/kelvo-sandbox") / "kelvo-runtime-c1");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace kelvo::shim
