/*
 * Pins down the path rules behind the jail: which kernel file is used and under what name, which
 * overlay directories and mount options follow from the kernel path and the data directory, and
 * which program a PATH search yields. The kernel and overlay cases work on paths that no test
 * creates. The last test builds a small tree and changes PATH for the whole process while it
 * searches.
 */
#include "shim/vm/launch/jail.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testing/host_tree.hpp"
#include "shim/vm/launch/find_executable.hpp"

namespace kelvo::shim::vm::launch {
namespace {

TEST(KernelImagePath, NamesTheCompressedKernelBesideAnyPathEndingInVmlinux) {
  // The whole file name is replaced, not just its ending: `my-vmlinux` becomes `vmlinuz` in the
  // same directory. A path that ends otherwise, such as `vmlinux.bin`, comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/share/kelvo-sandbox/vmlinux", "/usr/share/kelvo-sandbox/vmlinuz"},
      {"/opt/k/my-vmlinux", "/opt/k/vmlinuz"},  // the test is on the trailing bytes
      {"vmlinux", "vmlinuz"},
      {"/vmlinux", "/vmlinuz"},
      {"/opt/k/Image", "/opt/k/Image"},
      {"/opt/k/vmlinux.bin", "/opt/k/vmlinux.bin"},
  };
  for (const auto& [kernel, image] : cases) EXPECT_EQ(kernel_image_path(kernel), image) << kernel;
}

TEST(KernelFileName, IsWhatTheMonitorFindsInItsJailRoot) {
  EXPECT_EQ(kernel_file_name("/usr/share/kelvo-sandbox/vmlinux"), "vmlinuz");
  // A trailing slash does not hide the file name, whereas `..` and the bare root below name no
  // file and give an error.
  EXPECT_EQ(kernel_file_name("/opt/k/Image/"), "Image");
  for (const char* kernel : {"/opt/..", "/"}) {
    const auto name = kernel_file_name(kernel);
    ASSERT_FALSE(name) << kernel;
    EXPECT_EQ(name.error().to_string(), std::string("API request failed: kernel path has no file name: ") + kernel);
  }
}

TEST(OverlayPaths, LayersTheGuestImageDirectoryUnderTheSandboxDataDirectory) {
  const auto paths = overlay_paths("/usr/share/kelvo-sandbox/vmlinux", "/var/lib/kelvo-sandbox/0123456789ab");
  ASSERT_TRUE(paths) << paths.error().to_string();
  EXPECT_EQ(paths->lower, "/usr/share/kelvo-sandbox");
  EXPECT_EQ(paths->upper, "/var/lib/kelvo-sandbox/0123456789ab/overlay-upper");
  EXPECT_EQ(paths->work, "/var/lib/kelvo-sandbox/0123456789ab/overlay-work");
  // Overlayfs needs the upper and work directories on one filesystem, which sharing the data
  // directory as parent provides. `volatile` makes it skip syncs to the upper layer, so that layer
  // cannot be relied on after a crash.
  EXPECT_EQ(paths->options,
            "lowerdir=/usr/share/kelvo-sandbox,upperdir=/var/lib/kelvo-sandbox/0123456789ab/overlay-upper,"
            "workdir=/var/lib/kelvo-sandbox/0123456789ab/overlay-work,volatile");
}

TEST(OverlayPaths, RefusesWhatWouldMountTheWrongTree) {
  auto inside = [](const char* lower, const char* data) {
    return fmt::format(
        "API request failed: guest image dir {} contains the sandbox data dir {}: the clavern chroot overlay would "
        "shadow its own glowspindle binary. Point kernel_path at a directory outside /var/lib/kelvo-sandbox",
        lower, data);
  };
  struct Case {
    const char* kernel;
    const char* data_dir;
    std::string error;
  };
  // The refusals fall into three groups: a kernel path without a parent, a data directory inside
  // or equal to the image directory, and a directory with a character that mount options treat
  // specially. In `/srv/k,upperdir=/x` the comma would end `lowerdir` and begin another
  // `upperdir`.
  const Case cases[] = {
      {"/", "/d/0123456789ab", "API request failed: kernel path has no parent dir"},
      {"", "/d/0123456789ab", "API request failed: kernel path has no parent dir"},
      {"/srv/vmlinux", "/srv/0123456789ab", inside("/srv", "/srv/0123456789ab")},
      {"/srv/k/vmlinux", "/srv//k/./d/", inside("/srv/k", "/srv//k/./d/")},  // compared by component
      {"/srv/k/vmlinux", "/srv/k", inside("/srv/k", "/srv/k")},
      {"/srv/k,upperdir=/x/vmlinux", "/d/0123456789ab",
       "API request failed: overlay directory /srv/k,upperdir=/x contains ',', ':' or '\\', which overlay mount "
       "options cannot carry"},
      {"/srv/k/vmlinux", "/d:/0123456789ab",
       "API request failed: overlay directory /d:/0123456789ab/overlay-upper contains ',', ':' or '\\', which overlay "
       "mount options cannot carry"},
  };
  for (const auto& c : cases) {
    const auto paths = overlay_paths(c.kernel, c.data_dir);
    ASSERT_FALSE(paths) << c.kernel;
    EXPECT_EQ(paths.error().to_string(), c.error) << c.kernel;
  }
  // As strings, `/srv/kx` begins with `/srv/k`; only a comparison of whole components tells them
  // apart.
  EXPECT_TRUE(overlay_paths("/srv/k/vmlinux", "/srv/kx/0123456789ab"));  // a sibling, not inside
}

TEST(FindExecutable, TakesTheFirstExecutableRegularFileOnPath) {
  const platform::testing::HostTree tree;
  const std::filesystem::path& dir = tree.paths().root();
  for (const char* sub : {"a", "b", "c", "d"}) std::filesystem::create_directories(dir / sub);
  // A plain file without the execute bit in `a` and a directory of that name in `b` must both be
  // passed over. `c` then wins, and the equal match in `d` shows that the first one counts.
  std::ofstream(dir / "a" / "clavern") << "not executable";
  std::filesystem::create_directories(dir / "b" / "clavern");  // a directory
  for (const char* sub : {"c", "d"}) {
    std::ofstream(dir / sub / "clavern") << "#!/bin/sh\n";
    ::chmod((dir / sub / "clavern").c_str(), 0755);
  }
  // PATH belongs to the whole process, so it is put back before the assertions, which can leave
  // the test early.
  const std::string saved = ::getenv("PATH");
  // Two empty entries and a relative one come first, and none of them may yield the result.
  const std::string search = "::relative:" + (dir / "a").native() + ":" + (dir / "b").native() + ":" +
                             (dir / "c").native() + ":" + (dir / "d").native();
  ::setenv("PATH", search.c_str(), 1);
  const auto found = find_executable("clavern");
  const auto missing = find_executable("glowspindle");
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, dir / "c" / "clavern");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "API request failed: glowspindle not found in PATH: no executable file of "
            "that name in \"" +
                search + "\"");
}

}  // namespace
}  // namespace kelvo::shim::vm::launch
