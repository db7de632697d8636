/*
 * Makes a small busybox image and loads it into a private containerd. A root file system is laid
 * out on disk, packed with its configuration into an OCI archive, and imported with ctr. The
 * import uses a scratch directory of its own, while callers who need just the archive supply the
 * working directory and keep the result.
 */
#include "platform/testing/busybox_image.hpp"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/testing/host_tree.hpp"
#include "platform/testing/oci_archive.hpp"

namespace kelvo::platform::testing {

namespace fs = std::filesystem;

namespace {

// busybox picks its applet by the name it is called with, so a symbolic link for each name is
// enough.
constexpr std::string_view kApplets[] = {"sh", "sleep", "echo", "cat", "true"};

// Removes the working directory with the helper's result.
struct ScratchDir {
  fs::path path = make_temp_dir("kelvo-busybox");
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

bool busybox_installed() { return ::access(kBusyboxBinary, X_OK) == 0; }

Result<fs::path> write_busybox_archive(const fs::path& work, const std::string& reference,
                                       const std::vector<std::string>& entrypoint) {
  const fs::path root = work / "rootfs";
  const fs::path bin = root / "bin";
  std::error_code ec;
  fs::create_directories(bin, ec);
  // Each step runs only while `ec` is clear; a later success would otherwise wipe out the first
  // error.
  if (!ec) fs::copy_file(kBusyboxBinary, bin / "busybox", ec);
  for (auto applet : kApplets) {
    // The link target is relative, so it resolves inside the image and not to a path on the host.
    if (!ec) fs::create_symlink("busybox", bin / applet, ec);
  }
  if (ec) return std::unexpected(Error(fmt::format("busybox root file system: {}", ec.message())));

  const nlohmann::json config = {{"Entrypoint", entrypoint}, {"Env", {"PATH=/bin"}}};
  // Takes what follows the last colon: "test/busybox:1" gives "1". With no colon, npos + 1 wraps
  // to 0 and the whole reference becomes the tag.
  const std::string_view tag = std::string_view(reference).substr(reference.rfind(':') + 1);
  try {
    return write_oci_archive(work, reference, tag, tar_of(root), config.dump());
  } catch (const std::exception& e) {
    // Turns exceptions from packing into the error result that callers check.
    return std::unexpected(Error(fmt::format("busybox image archive: {}", e.what())));
  }
}

Result<void> import_busybox_image(const PrivateContainerd& containerd, const std::string& reference,
                                  const std::vector<std::string>& entrypoint, const std::string& ns) {
  // Must outlive the ctr call, which reads the archive from this directory.
  ScratchDir scratch;
  auto archive = write_busybox_archive(scratch.path, reference, entrypoint);
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto imported = containerd.ctr({"--namespace", ns, "images", "import", archive->string()});
  if (!imported) return std::unexpected(std::move(imported.error()));
  // ctr may have run and still failed; its exit status and error output then go into the message.
  if (!imported->status.success()) {
    return std::unexpected(
        Error(fmt::format("ctr images import {}: {}: {}", reference, imported->status.to_string(), imported->err)));
  }
  return {};
}

}  // namespace kelvo::platform::testing
