#include "platform/testing/busybox_image.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process/read.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kApplets[] = {"sh", "sleep", "echo", "cat", "true"};

// Removes the working directory with the helper's result.
struct ScratchDir {
  fs::path path = make_temp_dir("kelvo-busybox");
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Runs `argv` to its end; its stdout, or an error carrying its stderr.
Result<std::string> run_tool(std::vector<std::string> argv) {
  const std::string name = argv.front();
  boost::asio::io_context io;
  auto output = run(io, process::output(process::Command(std::move(argv))));
  if (!output) return std::unexpected(std::move(output.error()).with_context(name));
  if (!output->status.success()) {
    return std::unexpected(Error(fmt::format("{} {}: {}", name, output->status.to_string(), output->err)));
  }
  return std::move(output->out);
}

// The image platform's name of this machine's architecture.
std::string oci_architecture() {
  utsname name{};
  ::uname(&name);
  const std::string_view machine = name.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  return std::string(machine);
}

Result<void> write_file(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  out.close();
  if (!out) return std::unexpected(Error(fmt::format("write {}", path.string())));
  return {};
}

}  // namespace

bool busybox_installed() { return ::access(kBusyboxBinary, X_OK) == 0; }

Result<void> import_busybox_image(const PrivateContainerd& containerd, const std::string& reference,
                                  const std::vector<std::string>& entrypoint, const std::string& ns) {
  ScratchDir scratch;
  const fs::path bin = scratch.path / "rootfs" / "bin";
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (!ec) fs::copy_file(kBusyboxBinary, bin / "busybox", ec);
  for (auto applet : kApplets) {
    if (!ec) fs::create_symlink("busybox", bin / applet, ec);
  }
  if (ec) return std::unexpected(Error(fmt::format("busybox root file system: {}", ec.message())));

  const fs::path layer = scratch.path / "layer.tar";
  if (auto packed = run_tool({"tar", "--numeric-owner", "--owner=0", "--group=0", "-C",
                              (scratch.path / "rootfs").string(), "-cf", layer.string(), "."});
      !packed) {
    return std::unexpected(std::move(packed.error()));
  }
  auto sum = run_tool({"sha256sum", layer.string()});
  if (!sum) return std::unexpected(std::move(sum.error()));
  const std::string diff_id = "sha256:" + sum->substr(0, sum->find(' '));

  // Docker's archive layout: containerd names the blobs by digest itself.
  const nlohmann::json config = {
      {"architecture", oci_architecture()},
      {"os", "linux"},
      {"config", {{"Entrypoint", entrypoint}, {"Env", {"PATH=/bin"}}}},
      {"rootfs", {{"type", "layers"}, {"diff_ids", {diff_id}}}},
  };
  const nlohmann::json manifest = nlohmann::json::array(
      {{{"Config", "config.json"}, {"RepoTags", {reference}}, {"Layers", {"layer.tar"}}}});
  if (auto written = write_file(scratch.path / "config.json", config.dump()); !written) return written;
  if (auto written = write_file(scratch.path / "manifest.json", manifest.dump()); !written) return written;

  const fs::path archive = scratch.path / "image.tar";
  if (auto packed = run_tool({"tar", "-C", scratch.path.string(), "-cf", archive.string(), "manifest.json",
                              "config.json", "layer.tar"});
      !packed) {
    return std::unexpected(std::move(packed.error()));
  }
  auto imported = containerd.ctr({"--namespace", ns, "images", "import", archive.string()});
  if (!imported) return std::unexpected(std::move(imported.error()));
  if (!imported->status.success()) {
    return std::unexpected(
        Error(fmt::format("ctr images import {}: {}: {}", reference, imported->status.to_string(), imported->err)));
  }
  return {};
}

}  // namespace kelvo::platform::testing
