/*
 * Checks the functions that select a container spec's mounts by source path and those that change
 * them for the guest. Specs and mountinfo entries are built in memory by small helpers, so the
 * tests mount nothing. The selecting functions return pairs or strings and leave the spec alone,
 * while take_cri_image_volume_mounts and rewrite_volume_mounts edit the mount list in place, so
 * their tests inspect the list afterwards.
 */
#include "shim/csi/volume_paths.hpp"

#include <gtest/gtest.h>

namespace kelvo::shim::csi {
namespace {

using Options = std::vector<std::string>;

const std::string kPod = "/var/lib/kubelet/pods/0123456789abcdef";

// The mount list is optional in the spec. This helper always sets it, so the case of no list at
// all needs a default oci::Spec.
oci::Spec with_mounts(std::vector<oci::Mount> mounts) {
  oci::Spec spec;
  spec.mounts = std::move(mounts);
  return spec;
}

oci::Mount bound(std::string source, std::string destination = "/data", Options options = {"rbind", "ro"}) {
  return {std::move(destination), std::move(source), std::move(options)};
}

// Only the mount point and file system type are filled in; the other fields keep their defaults.
mount_table::MountEntry mounted(std::string mount_point, std::string fs_type) {
  mount_table::MountEntry entry;
  entry.mount_point = std::move(mount_point);
  entry.fs_type = std::move(fs_type);
  return entry;
}

std::vector<std::string> sources(const std::vector<MountPair>& pairs) {
  std::vector<std::string> out;
  for (const auto& pair : pairs) out.push_back(pair.source);
  return out;
}

// Options are compared as whole, case-sensitive elements: "rbind,ro" in one string is not split
// and "Bind" does not count. Position does not matter, as {"ro", "rbind"} shows.
TEST(KubeletPaths, OnlyExactBindOrRbindElementsMakeABindMount) {
  const std::string secret = kPod + "/volumes/kubernetes.io~secret/token";
  const std::pair<Options, bool> cases[] = {
      {{"rbind", "ro"}, true}, {{"bind"}, true},  {{"ro", "rbind"}, true},
      {{"rbind,ro"}, false},   {{"Bind"}, false}, {{"ro"}, false},
      {{}, false},
  };
  for (const auto& [options, selected] : cases) {
    const auto spec = with_mounts({bound(secret, "/token", options)});
    EXPECT_EQ(map_kubelet_volume_path(spec, {}).size(), selected ? 1u : 0u) << ::testing::PrintToString(options);
  }
  // Absent options are a separate case from the empty list in the table, and must be handled
  // without reading the optional.
  oci::Spec no_options = with_mounts({{"/token", secret, std::nullopt}});
  EXPECT_TRUE(map_kubelet_volume_path(no_options, {}).empty());
}

// Of ten mounts, three are selected: the secret, the configmap and the CSI volume on tmpfs. A CSI
// source depends on mountinfo as well as on its path, while the secret and configmap have no entry
// there and are still taken.
TEST(KubeletPaths, SelectsReplicatedVolumesAndTmpfsCsiMountPoints) {
  const std::string tmpfs_csi = kPod + "/volumes/kubernetes.io~csi/pv c/mount";
  const std::string nfs_csi = kPod + "/volumes/kubernetes.io~csi/pv-nfs/mount";
  const std::string plain_csi = kPod + "/volumes/kubernetes.io~csi/pv-disk/mount";
  const std::vector<mount_table::MountEntry> mountinfo = {
      // mountinfo writes a space as \040; a trailing '/' does not matter.
      mounted(kPod + "/volumes/kubernetes.io~csi/pv\\040c/mount/", "tmpfs"),
      mounted(nfs_csi, "nfs4"),
      mounted(kPod + "/volumes/kubernetes.io~csi/pv-disk", "tmpfs"),
  };
  const auto spec = with_mounts({
      bound(kPod + "/volumes/kubernetes.io~secret/token", "/token"),
      bound(kPod + "/volumes/kubernetes.io~empty-dir/cache", "/cache"),
      bound(kPod + "/volume-subpaths/cfg/app/0", "/etc/app.conf"),
      bound(tmpfs_csi, "/tmpfs"),
      bound(nfs_csi, "/nfs"),
      bound(plain_csi, "/disk"),
      bound("/var/lib/kubelet/pods/a/../b/volumes/kubernetes.io~secret/s", "/s"),
      bound(kPod + "/volumes/kubernetes.io~configmap/cfg", "/cfg"),
      bound("/var/lib/kubelet/podsX/volumes/kubernetes.io~secret/token", "/x"),
      {"/proc", std::nullopt, Options{"bind"}},
  });
  const auto pairs = map_kubelet_volume_path(spec, mountinfo);
  // The pairs keep the order of the spec's mounts, and the vector comparison relies on it.
  EXPECT_EQ(pairs, (std::vector<MountPair>{{kPod + "/volumes/kubernetes.io~secret/token", "/token"},
                                           {tmpfs_csi, "/tmpfs"},
                                           {kPod + "/volumes/kubernetes.io~configmap/cfg", "/cfg"}}));
  EXPECT_TRUE(is_tmpfs_csi_source(tmpfs_csi, mountinfo));
  EXPECT_FALSE(is_tmpfs_csi_source(nfs_csi, mountinfo));
  // The tmpfs entry for pv-disk is at the parent directory, not at its "mount" directory, and a
  // mount above the source is not enough.
  EXPECT_FALSE(is_tmpfs_csi_source(plain_csi, mountinfo));
  EXPECT_TRUE(is_csi_source_of_type(nfs_csi, mountinfo, "nfs4"));
  // The source with ".." was left out of the pairs above and is reported here instead, so a caller
  // can tell it from a mount that is merely of no interest.
  EXPECT_EQ(sources(kubelet_traversal_mounts(spec)),
            std::vector<std::string>{"/var/lib/kubelet/pods/a/../b/volumes/kubernetes.io~secret/s"});
}

// The root itself, a sibling that only shares its prefix ("-other") and a path climbing out with
// ".." are all left out. The two /lib mounts differ only in options, and just the one with "bind"
// is returned.
TEST(KubeletPaths, ExecResourceMountsLieStrictlyBelowTheRoot) {
  const std::string root(kExecResourcesRoot);
  const auto spec = with_mounts({
      bound(root + "/bin/tool", "/tool"),
      bound(root, "/all"),
      bound(root + "-other/tool", "/other"),
      bound(root + "/../../etc/shadow", "/shadow"),
      bound(root + "/lib", "/lib", {"ro"}),
      bound(root + "/lib", "/lib", {"bind"}),
  });
  EXPECT_EQ(exec_resource_mounts(spec),
            (std::vector<MountPair>{{root + "/bin/tool", "/tool"}, {root + "/lib", "/lib"}}));
}

TEST(KubeletPaths, TakesOnlyContainerdImageVolumeMounts) {
  const std::string cri = "/var/lib/containerd/io.containerd.grpc.v1.cri/containers";
  // Exactly one non-empty component is allowed for the container and one for the volume, so both
  // deeper and shorter paths are refused.
  const std::pair<std::string, bool> cases[] = {
      {cri + "/c1/volumes/vol", true},
      {cri + "/c1/volumes/vol/sub", false},
      {cri + "/a/b/volumes/vol", false},
      {cri + "//volumes/vol", false},
      {cri + "/c1/volumes/", false},
      {cri + "/c1/../c2/volumes/vol", false},
      {"/var/lib/other/c1/volumes/vol", false},
  };
  for (const auto& [source, taken] : cases) {
    // The mounts on either side show that only the matching one is removed and that the last one
    // stays last.
    auto spec = with_mounts({bound("/keep", "/first"), bound(source, "/vol"), bound("/keep", "/last")});
    const auto destinations = take_cri_image_volume_mounts(spec);
    EXPECT_EQ(destinations, taken ? std::vector<std::string>{"/vol"} : std::vector<std::string>{}) << source;
    EXPECT_EQ(spec.mounts->size(), taken ? 2u : 3u) << source;
    EXPECT_EQ(spec.mounts->back().destination, "/last");
  }
}

TEST(KubeletPaths, GuestVolumePathsAreBelowTheContainersCsiDirectory) {
  // A trailing slash is dropped, so "/" gives the container's directory itself, but a double slash
  // inside the path is kept. In the last row, offset 1 is the zero-based position of the slash in
  // "c/1".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"c1", "/data/", "/run/csi-volumes/c1/data"},
      {"c1", "/", "/run/csi-volumes/c1"},
      {"c1", "/a//b", "/run/csi-volumes/c1/a//b"},
      {"c1", "data", "container_mount must be absolute: \"data\""},
      {"c1", "/a/../b", "container_mount contains path traversal: \"/a/../b\""},
      {"c/1", "/data", "container_id contains invalid character '/' at offset 1: \"c/1\""},
  };
  for (const auto& [container, destination, expected] : cases) {
    const auto path = guest_volume_path(container, destination);
    // Paths and error texts share one expected column, since a failed result is turned into its
    // message before comparing.
    EXPECT_EQ(path ? *path : path.error().to_string(), expected) << destination;
  }
}

TEST(KubeletPaths, RewriteRemovesRawBlockSourcesEverywhereAndPointsVolumesAtTheGuest) {
  const std::string block = kPod + "/volumeDevices/kubernetes.io~csi/blk";
  const std::string csi = kPod + "/volumes/kubernetes.io~csi/pv/mount";
  auto spec = with_mounts({
      bound(block, "/dev/a"),
      bound(csi, "/data"),
      {"/tmp", std::nullopt, Options{"nosuid"}},
      bound(block, "/dev/b"),
      bound(csi, "/other"),
  });
  // A rewrite is keyed by source and destination together, so the same CSI source mounted at
  // /other must keep its original path.
  const VolumeMountRewrites rewrites = {{{csi, "/data"}, "/run/csi-volumes/c1/data"}};
  const std::vector<std::string> raw_blocks = {block};
  rewrite_volume_mounts(spec, raw_blocks, rewrites);
  // Both block mounts go, whatever their destination, leaving /data, /tmp and /other in their old
  // order.
  ASSERT_EQ(spec.mounts->size(), 3u);
  EXPECT_EQ((*spec.mounts)[0].source, "/run/csi-volumes/c1/data");
  EXPECT_EQ((*spec.mounts)[1].source, std::nullopt);
  EXPECT_EQ((*spec.mounts)[2].source, csi);

  // A mount without a source compares as the empty source.
  const std::vector<std::string> empty_source = {""};
  rewrite_volume_mounts(spec, empty_source, {});
  EXPECT_EQ(spec.mounts->size(), 2u);
}

TEST(KubeletPaths, ASpecWithoutMountsGivesNothingAndStaysUnchanged) {
  oci::Spec spec;
  EXPECT_TRUE(map_kubelet_volume_path(spec, {}).empty());
  EXPECT_TRUE(exec_resource_mounts(spec).empty());
  EXPECT_TRUE(kubelet_traversal_mounts(spec).empty());
  EXPECT_TRUE(take_cri_image_volume_mounts(spec).empty());
  const std::vector<std::string> raw_blocks = {""};
  rewrite_volume_mounts(spec, raw_blocks, {{{"", "/x"}, "/y"}});
  // The list must stay absent; a rewrite that created an empty one would change the spec.
  EXPECT_FALSE(spec.mounts);
  // The outer result has to hold a value before it is dereferenced: a spec without mounts is a
  // success with no pod UID, not an error.
  EXPECT_EQ(*pod_uid_from_spec(spec), std::nullopt);
}

}  // namespace
}  // namespace kelvo::shim::csi
