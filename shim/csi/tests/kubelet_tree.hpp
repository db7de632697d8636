// A kubelet directory of a test's own: a fresh tmpfs over /var/lib/kubelet
// in the test program's private mount namespace (see PrivateMounts over
// /var/lib), detached with everything mounted below it when the test ends.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mount_table/mount_entry.hpp"
#include "mount_table/mountinfo_parser.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::shim::csi::testing {

class KubeletTree : public ::testing::Test {
 protected:
  static constexpr std::string_view kUid = "0123456789abcdef";
  static constexpr std::string_view kOtherUid = "fedcba9876543210";
  // The directory name kubelet's atomic writer gives one version of a volume's content.
  static constexpr std::string_view kVersionDir = "..2024_01_01_00_00_00.000000001";

  void SetUp() override {
    std::filesystem::create_directories(kRoot);
    ASSERT_EQ(::mount("tmpfs", kRoot, "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(::umount2(kRoot, MNT_DETACH), 0) << std::strerror(errno);
    }
  }

  // "/var/lib/kubelet/pods/<uid>/<relative>".
  static std::string pod(std::string_view relative, std::string_view uid = kUid) {
    return "/var/lib/kubelet/pods/" + std::string(uid) + "/" + std::string(relative);
  }

  static void file(const std::string& path, std::string_view contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(platform::fs::write_file(path, contents));
  }
  static void link(const std::string& path, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(target, path);
  }
  static void fifo(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  }
  static void tmpfs(const std::string& dir) {
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  }
  // Bind-mounts the file `source` over a new file `target`, as kubelet mounts a sub-path.
  static void bind_file(const std::string& source, const std::string& target) {
    file(target, "");
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }
  // A tmpfs volume in the atomic writer's shape: the version directory with
  // the files, "..data" naming it, and one "<key> -> ..data/<key>" per file.
  static void atomic_volume(const std::string& dir, const std::map<std::string, std::string>& files) {
    tmpfs(dir);
    for (const auto& [key, contents] : files) {
      file(dir + "/" + std::string(kVersionDir) + "/" + key, contents);
      link(dir + "/" + key, "..data/" + key);
    }
    link(dir + "/..data", std::string(kVersionDir));
  }

  static std::vector<mount_table::MountEntry> mountinfo() {
    const auto text = platform::fs::read_file("/proc/self/mountinfo", platform::testing::kFileMaxBytes);
    EXPECT_TRUE(text);
    auto entries = mount_table::parse_mountinfo(text ? *text : "");
    EXPECT_TRUE(entries);
    return entries ? *entries : std::vector<mount_table::MountEntry>{};
  }

 private:
  static constexpr const char* kRoot = "/var/lib/kubelet";
  bool mounted_ = false;
};

}  // namespace kelvo::shim::csi::testing
