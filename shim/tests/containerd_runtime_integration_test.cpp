// containerd 1.6 runs a container with this executable as its runtime: it
// must start the shim, reach it over ttrpc and get a clear error back.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process/read.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/run.hpp"
#include "shim/sha256.hpp"

namespace kelvo::shim {
namespace {

namespace fs = std::filesystem;
using platform::testing::PrivateContainerd;

constexpr std::string_view kImage = "docker.io/library/kelvo-runtime-test:latest";

platform::process::Output run(std::vector<std::string> argv) {
  boost::asio::io_context io;
  auto out = platform::testing::run(io, platform::process::output(platform::process::Command(std::move(argv))));
  if (!out) throw std::runtime_error(out.error().to_string());
  return std::move(*out);
}

std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Stores `content` as a blob of the OCI layout at `dir`; returns its descriptor fields.
std::pair<std::string, std::size_t> add_blob(const fs::path& dir, const std::string& content) {
  const std::string digest = sha256_hex(content);
  fs::create_directories(dir / "blobs/sha256");
  std::ofstream(dir / "blobs/sha256" / digest, std::ios::binary) << content;
  return {"sha256:" + digest, content.size()};
}

// An OCI image archive with one empty layer, built from nothing but text.
fs::path build_image(const fs::path& work) {
  const fs::path layout = work / "layout";
  fs::create_directories(layout);
  const std::string layer(1024, '\0');  // an empty tar archive: two zero blocks
  const auto [layer_digest, layer_size] = add_blob(layout, layer);
  const auto [config_digest, config_size] = add_blob(
      layout, fmt::format(R"({{"architecture":"amd64","os":"linux","config":{{"Cmd":["/bin/true"]}},)"
                          R"("rootfs":{{"type":"layers","diff_ids":["{}"]}}}})",
                          layer_digest));
  const auto [manifest_digest, manifest_size] = add_blob(
      layout, fmt::format(R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                          R"("config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},)"
                          R"("layers":[{{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"{}","size":{}}}]}})",
                          config_digest, config_size, layer_digest, layer_size));
  std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  std::ofstream(layout / "index.json") << fmt::format(
      R"({{"schemaVersion":2,"manifests":[{{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("digest":"{}","size":{},"annotations":{{"io.containerd.image.name":"{}",)"
      R"("org.opencontainers.image.ref.name":"latest"}}}}]}})",
      manifest_digest, manifest_size, kImage);
  const fs::path archive = work / "image.tar";
  const auto tar = run({"tar", "-cf", archive.string(), "-C", layout.string(), "oci-layout", "index.json", "blobs"});
  if (!tar.status.success()) throw std::runtime_error("tar: " + tar.err);
  return archive;
}

TEST(ContainerdRuntime, CreateReachesTheShimAndFailsClearly) {
  if (!PrivateContainerd::installed()) GTEST_SKIP() << "containerd is not installed";
  // containerd finds a runtime's shim as containerd-shim-<name>-<version> on its PATH.
  const fs::path shim_dir = fs::path(KELVO_SHIM_EXECUTABLE).parent_path();
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (shim_dir.string() + ":" + old_path).c_str(), 1);

  auto containerd = PrivateContainerd::start();
  ASSERT_TRUE(containerd) << containerd.error().to_string();
  const fs::path archive = build_image((*containerd)->dir());

  const auto imported = (*containerd)->ctr({"-n", "default", "images", "import", "--all-platforms", archive.string()});
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_TRUE(imported->status.success()) << imported->err << file_text((*containerd)->log_path());

  const auto ran = (*containerd)->ctr({"-n", "default", "run", "--rm", "--runtime", "io.containerd.kelvo-sandbox.v2",
                                       std::string(kImage), "kelvo-runtime-c1"});
  ASSERT_TRUE(ran) << ran.error().to_string();
  const std::string log = file_text((*containerd)->log_path());
  EXPECT_FALSE(ran->status.success());
  // The request reached our server and came back as "not implemented".
  EXPECT_NE(ran->err.find("not implemented"), std::string::npos) << ran->err << "\n" << log;
  EXPECT_NE(log.find("Shim successfully started, waiting for exit signal..."), std::string::npos) << log;
  EXPECT_NE(ran->err.find("Create"), std::string::npos) << ran->err;

  fs::remove_all(fs::path("/run/kelvo-sandbox") / "kelvo-runtime-c1");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace kelvo::shim
