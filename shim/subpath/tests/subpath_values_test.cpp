/*
 * Checks how a subpath mount's value is derived from a parsed mount table. The entry at the
 * subpath's source is found, and its root and the volume name yield a relative path or nothing.
 * One test runs many roots through a fixed source; the other covers mount point comparison and the
 * map built for several mounts.
 */
#include "shim/subpath/subpath_values.hpp"

#include <gtest/gtest.h>

namespace kelvo::shim::subpath {
namespace {

const std::string kSource = "/var/lib/kubelet/pods/u1/volume-subpaths/cfg/app/0";

mount_table::MountEntry entry(std::string mount_point, std::string root) {
  mount_table::MountEntry e;
  e.mount_point = std::move(mount_point);
  e.root = std::move(root);
  return e;
}

TEST(Subpath, ValueComesFromTheRootOfTheFirstEntryAtTheSource) {
  struct Case {
    std::string volume;
    std::string root;
    std::optional<std::string> value;
  };
  // Where a component equals the volume name, the value is what follows its first occurrence, so
  // /x/data/data/a gives data/a. Otherwise a leading component that starts with two dots is cut
  // off.
  const Case cases[] = {
      {"cfg", "/..2024_01_01_00_00_00.000000001/app.conf", "app.conf"},
      {"data", "/var/lib/kubelet/pods/u1/volumes/kubernetes.io~empty-dir/data/logs/a", "logs/a"},
      {"cfg", "/kubelet/pods/u1/volumes/kubernetes.io~configmap/cfg/..2024_01_01/app.conf", "..2024_01_01/app.conf"},
      {"data", "/x/data/data/a", "data/a"},
      {"cfg", "/..data", std::nullopt},
      {"cfg", "/.x/app.conf", std::nullopt},
      {"cfg", "/a/app.conf", std::nullopt},
      {"data", "/v/data/../etc/shadow", std::nullopt},
      {"data", "/v/data/", std::nullopt},
      {"cfg", "..2024/app.conf", std::nullopt},
  };
  for (const auto& c : cases) {
    // The last entry would give "later", so the nullopt cases also show that the search stops at
    // the first match.
    const std::vector<mount_table::MountEntry> mountinfo = {entry("/elsewhere", "/..2024/x"), entry(kSource, c.root),
                                                      entry(kSource, "/..2024/later")};
    EXPECT_EQ(subpath_value(mountinfo, kSource, c.volume), c.value) << c.root;
  }
}

TEST(Subpath, MountPointsCompareDecodedAndComponentWise) {
  const std::string spaced = "/var/lib/kubelet/pods/u1/volume-subpaths/my cfg/app/0";
  // \040 is mountinfo's octal escape for a space.
  const std::vector<mount_table::MountEntry> mountinfo = {
      entry("/var/lib/kubelet/pods/u1/volume-subpaths/my\\040cfg/app/0", "/..2024/a.conf"),
      entry("/var/lib/kubelet/pods/u1/volume-subpaths/cfg/app/1/", "/..2024/b.conf"),
  };
  EXPECT_EQ(subpath_value(mountinfo, spaced, "my cfg"), "a.conf");
  EXPECT_EQ(subpath_value(mountinfo, "/var/lib/kubelet/pods/u1//volume-subpaths/cfg/app/1", "cfg"), "b.conf");
  EXPECT_EQ(subpath_value(mountinfo, "/var/lib/kubelet/pods/u1/volume-subpaths/cfg/app/2", "cfg"), std::nullopt);

  const std::vector<csi::SubpathMount> mounts = {
      {spaced, "/a", "my cfg"},
      {"/var/lib/kubelet/pods/u1/volume-subpaths/cfg/app/2", "/c", "cfg"},
  };
  // A mount without an entry is left out of the map.
  EXPECT_EQ(subpath_values(mounts, mountinfo), (SubpathValues{{spaced, "a.conf"}}));
}

}  // namespace
}  // namespace kelvo::shim::subpath
