/*
 * Checks how kubelet bind mounts are picked out of an OCI mount list by the shape of their source
 * path: sub-path mounts with their volume name, the termination log file, and volume sources found
 * one after another through a cursor. The mount lists are built by hand and no test creates the
 * paths on disk.
 */
#include "shim/csi/kubelet_mounts.hpp"

#include <gtest/gtest.h>

namespace kelvo::shim::csi {
namespace {

// The destination is fixed because these cases vary only source and options; a mount lacking
// either one is written out in braces instead.
oci::Mount bind(std::string source, std::vector<std::string> options = {"rbind", "ro"}) {
  return {"/data", std::move(source), std::move(options)};
}

TEST(KubeletMounts, SubpathMountsNameTheirVolumeAndSkipTraversalAndPlainMounts) {
  const std::vector<oci::Mount> mounts = {
      bind("/var/lib/kubelet/pods/u1/volume-subpaths/data/app/0"),
      bind("/var/lib/kubelet/pods/u1/volume-subpaths/data/../../etc/0"),
      bind("/var/lib/kubelet/pods/u1/volume-subpaths/data/app/1", {"ro"}),
      {"/x", std::nullopt, std::vector<std::string>{"bind"}},
      {"/y", "/var/lib/kubelet/pods/u1/volume-subpaths/data/app/2", std::nullopt},
      bind("/var/lib/kubelet/pods/u1/volume-subpaths//app/3"),
      bind("/var/lib/kubelet/pods/u1/volume-subpaths/logs/volume-subpaths/x", {"bind"}),
      bind("/var/lib/kubelet/pods/u1/volume-subpaths/cfg\xFF/app/4"),
      bind("/var/lib/kubelet/volume-subpaths/data/app/5"),
  };
  const auto found = kubelet_subpath_mounts(mounts);
  // Kept are data/app/0, the logs mount and the cfg mount. The others drop out for a ".."
  // component, no bind option, no source, no options, an empty volume name, or no pods/<uid> part.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].source, "/var/lib/kubelet/pods/u1/volume-subpaths/data/app/0");
  EXPECT_EQ(found[0].destination, "/data");
  EXPECT_EQ(found[0].volume_name, "data");
  // The name comes from the first volume-subpaths component, even though the same word appears
  // again further down the path.
  EXPECT_EQ(found[1].volume_name, "logs");
  // A lone 0xFF byte is not valid UTF-8, so it is expected back as U+FFFD (EF BF BD) in both
  // source and name; the returned source then differs from the mount's own bytes.
  EXPECT_EQ(found[2].source, "/var/lib/kubelet/pods/u1/volume-subpaths/cfg\xEF\xBF\xBD/app/4");
  EXPECT_EQ(found[2].volume_name, "cfg\xEF\xBF\xBD");
}

TEST(KubeletMounts, TerminationLogNeedsExactlyPodContainersNameFile) {
  const std::pair<std::string, bool> cases[] = {
      {"/var/lib/kubelet/pods/u1/containers/app/1a2b", true},
      {"/var/lib/kubelet/pods/u1/containers/app", false},
      {"/var/lib/kubelet/pods/u1/containers/app/x/y", false},
      {"/var/lib/kubelet/pods/u1/containers/./1a2b", false},
      {"/var/lib/kubelet/pods/u1/containers/../1a2b", false},
      {"/var/lib/kubelet/pods//containers/app/1a2b", false},
      {"/var/lib/kubelet/pods/u1/volumes/app/1a2b", false},
  };
  for (const auto& [source, accepted] : cases) {
    const std::vector<oci::Mount> mounts = {bind(source, {"bind"})};
    EXPECT_EQ(termination_log_source(mounts), accepted ? std::optional(source) : std::nullopt) << source;
  }
  // This path is accepted in the table above, so the missing bind option alone causes the refusal.
  const std::vector<oci::Mount> unbound = {bind("/var/lib/kubelet/pods/u1/containers/app/1a2b", {"ro"})};
  EXPECT_EQ(termination_log_source(unbound), std::nullopt);
}

TEST(KubeletMounts, VolumeBindSourceContinuesFromItsCursor) {
  const std::vector<oci::Mount> mounts = {
      bind("/var/lib/kubelet/pods/u1/volumes/kubernetes.io~configmap/x/cfg"),
      bind("/var/lib/kubelet/pods/u1/volumes/kubernetes.io~configmap/cfg"),
      bind("/var/lib/kubelet/pods/u1/volumes/kubernetes.io~configmap/other"),
      bind("/var/lib/kubelet/pods/u1/volumes/kubernetes.io~secret/cfg"),
  };
  // The cursor keeps its position between calls: the first search passes x/cfg, which has an extra
  // component, and stops at index 1; the second passes "other" and stops at index 3; the third
  // finds the list used up.
  MountCursor cursor(mounts);
  EXPECT_EQ(kubelet_volume_bind_source(cursor, "/cfg", "cfg"), mounts[1].source);
  EXPECT_EQ(kubelet_volume_bind_source(cursor, "/cfg", "cfg"), mounts[3].source);
  EXPECT_EQ(kubelet_volume_bind_source(cursor, "/cfg", "cfg"), std::nullopt);
}

}  // namespace
}  // namespace kelvo::shim::csi
