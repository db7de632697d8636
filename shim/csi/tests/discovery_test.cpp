/*
 * Tests how CSI bind mounts are sorted into network volumes, file-system volumes, or neither. Each
 * test writes driver files into a kubelet tree, builds a spec that points at them and compares the
 * returned lists and logged warnings. Many run both extraction functions on the same spec, which
 * shows that a volume claimed or rejected by one does not turn up in the other. The files lie
 * under the real kubelet paths, so the program needs its private mounts over /var/lib.
 */
#include "shim/csi/discovery.hpp"

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "platform/testing/private_mounts.hpp"
#include "shim/csi/tests/kubelet_tree.hpp"
#include "shim/csi/volume_metadata.hpp"
#include "shim/csi/volume_paths.hpp"

namespace kelvo::shim::csi {
namespace {

// Registered during static initialisation, before the tests run, and from then on owned by
// GoogleTest. It serves the whole program, so tests in other files linked into it rely on it too.
[[maybe_unused]] auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts("/var/lib"));

using Options = std::vector<std::string>;
using platform::testing::LogCapture;

// Valid metadata that most cases alter in one place. Its file system id has eight hex digits, the
// fewest allowed, so dropping one makes it invalid.
constexpr std::string_view kBaseMeta =
    R"({"fsType":"yrs","volumeHandle":{"fileSystemId":"fs-0123abcd","exportPath":"/"},"volumeContext":{},"xyv":false})";

class CsiDiscovery : public testing::KubeletTree {
 protected:
  // The mount directory of CSI volume `name`, with its vol_data.json holding `vol_data` unless empty.
  std::string csi_volume(std::string_view name, std::string_view vol_data, std::string_view uid = kUid) {
    const std::string volume = pod("volumes/kubernetes.io~csi/" + std::string(name), uid);
    std::filesystem::create_directories(volume + "/mount");
    // An empty argument means that there is no vol_data.json at all, which is not the same as an
    // empty file.
    if (!vol_data.empty()) file(volume + "/vol_data.json", vol_data);
    return volume + "/mount";
  }
  static std::string handle_json(std::string_view handle) {
    return R"({"driver":"x","volumeHandle":")" + std::string(handle) + R"("})";
  }
  // The metadata file does not lie beside the volume; its name is derived from the source path, so
  // it must be written for the very source the spec uses.
  void metadata(const std::string& source, std::string_view json) { file(yrs_metadata_path(source), json); }

  static oci::Spec spec_of(std::vector<oci::Mount> mounts) {
    oci::Spec spec;
    spec.mounts = std::move(mounts);
    return spec;
  }
  // Takes the source first, while oci::Mount starts with the destination. The default options make
  // a volume read-only.
  static oci::Mount bound(std::string source, std::string destination = "/data", Options options = {"rbind", "ro"}) {
    return {std::move(destination), std::move(source), std::move(options)};
  }
  // A made-up table entry, which lets a plain directory pass for an nfs4 mount without a server.
  static mount_table::MountEntry nfs4_at(const std::string& mount_point) {
    mount_table::MountEntry entry;
    entry.mount_point = mount_point;
    entry.fs_type = "nfs4";
    return entry;
  }
  // Filters by target and level, so that tests can compare exact counts without being disturbed by
  // other log lines.
  static std::vector<std::string> warnings(const LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& line : logs.lines()) {
      if (line.target == "kelvo_sandbox_shim::csi" && line.level == platform::log::Level::Warn) {
        lines.push_back(line.message);
      }
    }
    return lines;
  }

  std::shared_ptr<platform::fs::RootedDir> root_ = std::make_shared<platform::fs::RootedDir>(pod(""));
};

// Separates two kinds of bad metadata. If it parses but holds an unacceptable value, the volume is
// skipped and its handle is not consulted. If it does not parse into the expected fields, the file
// is ignored and the handle in vol_data.json decides.
TEST_F(CsiDiscovery, DriverMetadataDecidesAndMalformedMetadataFallsBackToVolData) {
  struct Case {
    std::string name;
    std::string meta;
    std::optional<YrsVolume> expected;
    std::string warning;  // with SRC and META for the source and the metadata path
  };
  // What the fallback yields. The path /from-handle occurs only in the handle, so it proves which
  // of the two was used.
  const auto from_handle = YrsVolume{.source = "SRC", .destination = "/data", .file_system_id = "fs-0123abcd",
                                     .path = "/from-handle", .access_point_id = std::nullopt,
                                     .mount_target_ip = std::nullopt, .kind = YrsVolumeKind::Yrs, .read_only = true,
                                     .cert_auth = false};
  // The text to replace must occur in the base metadata: otherwise find returns npos and replace
  // throws std::out_of_range.
  const auto meta_with = [](std::string_view from, std::string_view to) {
    std::string meta(kBaseMeta);
    return meta.replace(meta.find(from), from.size(), to);
  };
  // An expected value together with a warning marks the fallback, no value marks a skipped volume,
  // and an empty warning demands silence. Unknown keys such as "x" and "y" are accepted, whereas a
  // missing or duplicate known key makes the file malformed.
  const std::vector<Case> cases = {
      {"export path / is no path", std::string(kBaseMeta),
       YrsVolume{.source = "SRC", .destination = "/data", .file_system_id = "fs-0123abcd", .path = std::nullopt,
                 .access_point_id = std::nullopt, .mount_target_ip = std::nullopt, .kind = YrsVolumeKind::Yrs,
                 .read_only = true, .cert_auth = false},
       ""},
      {"every field",
       R"({"fsType":"tesselfiles","volumeHandle":{"fileSystemId":"fs-0123abcd","exportPath":"/shared",)"
       R"("accessPointId":"fsap-0123abcd","x":1},"volumeContext":{"mountTargetIp":"10.0.0.7"},"xyv":true,"y":[]})",
       YrsVolume{.source = "SRC", .destination = "/data", .file_system_id = "fs-0123abcd", .path = "/shared",
                 .access_point_id = "fsap-0123abcd", .mount_target_ip = "10.0.0.7",
                 .kind = YrsVolumeKind::TesselFiles, .read_only = true, .cert_auth = true},
       ""},
      {"upper-case file system id", meta_with("fs-0123abcd", "fs-0123ABCD"), std::nullopt,
       "skipping YRS CSI volume SRC with invalid metadata: YRS CSI metadata has invalid fileSystemId fs-0123ABCD"},
      {"seven hex digits", meta_with("fs-0123abcd", "fs-0123abc"), std::nullopt,
       "skipping YRS CSI volume SRC with invalid metadata: YRS CSI metadata has invalid fileSystemId fs-0123abc"},
      {"unknown fsType", meta_with(R"("yrs")", R"("nfs")"), std::nullopt,
       "skipping YRS CSI volume SRC with invalid metadata: unknown YRS CSI metadata fsType nfs"},
      {"bad access point", meta_with(R"("exportPath":"/")", R"("exportPath":"/","accessPointId":"fsap-1")"),
       std::nullopt, "skipping YRS CSI volume SRC with invalid metadata: YRS CSI metadata has invalid accessPointId fsap-1"},
      {"IPv6 mount target", meta_with(R"("volumeContext":{})", R"("volumeContext":{"mountTargetIp":"fd00::7"})"),
       YrsVolume{.source = "SRC", .destination = "/data", .file_system_id = "fs-0123abcd", .path = std::nullopt,
                 .access_point_id = std::nullopt, .mount_target_ip = "fd00::7", .kind = YrsVolumeKind::Yrs,
                 .read_only = true, .cert_auth = false},
       ""},
      {"mount options in the mount target",
       meta_with(R"("volumeContext":{})", R"("volumeContext":{"mountTargetIp":"10.0.0.7,vers=3"})"), std::nullopt,
       "skipping YRS CSI volume SRC with invalid metadata: YRS CSI metadata has invalid mountTargetIp "
       "\"10.0.0.7,vers=3\": not an IP address"},
      {"a name as mount target",
       meta_with(R"("volumeContext":{})", R"("volumeContext":{"mountTargetIp":"fs.example.com"})"), std::nullopt,
       "skipping YRS CSI volume SRC with invalid metadata: YRS CSI metadata has invalid mountTargetIp "
       "\"fs.example.com\": not an IP address"},
      {"missing xyv", meta_with(R"(,"xyv":false)", ""), from_handle,
       "ignoring malformed YRS CSI metadata at META: missing field `xyv`"},
      {"duplicate key", meta_with(R"("fsType":"yrs")", R"("fsType":"yrs","fsType":"yrs")"), from_handle,
       "ignoring malformed YRS CSI metadata at META: duplicate field `fsType`"},
      {"trailing data", std::string(kBaseMeta) + "{}", from_handle,
       "ignoring malformed YRS CSI metadata at META: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index gives each its own volume, pv-0 for the first, so no case sees metadata
    // written by an earlier one.
    const std::string source = csi_volume("pv-" + std::to_string(&c - cases.data()), handle_json("fs-0123abcd:/from-handle"));
    const std::string meta_path = yrs_metadata_path(source);
    metadata(source, c.meta);
    const auto spec = spec_of({bound(source)});
    LogCapture logs;
    // The mount table is empty, so these results cannot come from nfs4 detection.
    const auto volumes = extract_yrs_volumes(spec, {}, *root_);
    ASSERT_TRUE(volumes) << volumes.error().to_string();
    std::vector<YrsVolume> expected;
    if (c.expected) {
      expected.push_back(*c.expected);
      expected.back().source = source;
    }
    EXPECT_EQ(*volumes, expected);
    const auto lines = warnings(logs);
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    } else {
      std::string warning = c.warning;
      if (const auto at = warning.find("SRC"); at != std::string::npos) warning.replace(at, 3, source);
      if (const auto at = warning.find("META"); at != std::string::npos) warning.replace(at, 4, meta_path);
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      // Compared as a prefix, because the trailing-data case leaves the end of the parser's
      // message open.
      EXPECT_TRUE(lines[0].starts_with(warning)) << lines[0];
    }
    // A volume with a metadata file is never a file-system volume, however malformed the file.
    EXPECT_TRUE(extract_csi_filesystem_volumes(spec, {}, *root_).empty());
  }
}

// No volume here has driver metadata, so the handle and the mount table decide. A parsable handle
// makes a network volume even without an nfs4 entry, as "d" and "e" show. An unparsable one is
// warned about on nfs4, as for "a", but quietly leaves "b" to the file-system list.
TEST_F(CsiDiscovery, VolDataHandlesOfNfs4AndOtherCsiMounts) {
  const std::string non_yrs_nfs4 = csi_volume("a", handle_json("pvc-123"));
  const std::string non_yrs_disk = csi_volume("b", handle_json("pvc-456"));
  const std::string nfs4_without_vol_data = csi_volume("c", "");
  const std::string tessel = csi_volume("d", handle_json("tesselfiles:fs-0123abcd"));
  const std::string signed_yrs = csi_volume("e", handle_json("fs-89abcdef::fsap-89abcdef"));
  const std::string nfs4_without_handle = csi_volume("f", R"({"volumeHandle":null})");
  // The last mount point ends in a slash and the spec's source does not. They still have to match,
  // or "f" would show up among the file-system volumes below.
  const std::vector<mount_table::MountEntry> mountinfo = {nfs4_at(non_yrs_nfs4), nfs4_at(nfs4_without_vol_data),
                                                    nfs4_at(nfs4_without_handle + "/")};
  const auto spec = spec_of({
      bound(non_yrs_nfs4, "/a"),
      bound(non_yrs_disk, "/b"),
      bound(nfs4_without_vol_data, "/c"),
      bound(tessel, "/d"),
      bound(signed_yrs, "/e", {"bind", "xyv"}),
      bound(nfs4_without_handle, "/f"),
      bound(pod("volumes/kubernetes.io~secret/s"), "/s"),
  });
  LogCapture logs;
  const auto volumes = extract_yrs_volumes(spec, mountinfo, *root_);
  ASSERT_TRUE(volumes) << volumes.error().to_string();
  // "d" is read-only through the default options, while "e" replaces them and is writable. Neither
  // handle names a path, so that field stays empty.
  EXPECT_EQ(*volumes, (std::vector<YrsVolume>{
                          {tessel, "/d", "fs-0123abcd", std::nullopt, std::nullopt, std::nullopt,
                           YrsVolumeKind::TesselFiles, true, true},
                          {signed_yrs, "/e", "fs-89abcdef", std::nullopt, "fsap-89abcdef", std::nullopt,
                           YrsVolumeKind::Yrs, false, true},
                      }));
  const auto lines = warnings(logs);
  // Two warnings for three rejected nfs4 volumes: "f" has a readable file with a null handle and
  // is dropped without one.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "skipping non-YRS NFS4 volume " + non_yrs_nfs4 +
                          ": volume ID pvc-123: expected file system ID of the form `fs-[0-9a-f]{8,40}`");
  EXPECT_TRUE(lines[1].starts_with("skipping NFS4 CSI volume " + nfs4_without_vol_data + ": ")) << lines[1];

  // Just "b" is left: "a", "c" and "f" are nfs4, "d" and "e" are network volumes, and "/s" is not
  // a CSI volume.
  EXPECT_EQ(extract_csi_filesystem_volumes(spec, mountinfo, *root_),
            (std::vector<CsiFilesystemVolume>{{non_yrs_disk, "/b", true}}));
}

// The same bad destination has three outcomes: a volume found through metadata is skipped with a
// warning, one found through its handle fails the whole extraction, and a file-system volume is
// skipped with a warning. The byte 0xFF can never occur in UTF-8.
TEST_F(CsiDiscovery, ANonUtf8DestinationFailsOnlyTheVolDataRoad) {
  const std::string by_handle = csi_volume("a", handle_json("fs-0123abcd"));
  const std::string by_meta = csi_volume("b", handle_json("fs-0123abcd"));
  metadata(by_meta, kBaseMeta);
  const std::string plain = csi_volume("c", handle_json("pvc-1"));

  LogCapture logs;
  const auto meta_only = spec_of({bound(by_meta, "/bad\xFF")});
  EXPECT_EQ(*extract_yrs_volumes(meta_only, {}, *root_), std::vector<YrsVolume>{});
  EXPECT_EQ(warnings(logs), std::vector<std::string>{"skipping YRS CSI volume " + by_meta +
                                                     " with invalid metadata: mount destination is not valid UTF-8"});

  const auto handle_road = spec_of({bound(by_handle, "/bad\xFF")});
  const auto failed = extract_yrs_volumes(handle_road, {}, *root_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "mount destination is not valid UTF-8");

  const auto disk = spec_of({bound(plain, "/bad\xFF")});
  EXPECT_TRUE(extract_csi_filesystem_volumes(disk, {}, *root_).empty());
  // The capture still holds the warning from the metadata part, so the newest one is checked.
  EXPECT_EQ(warnings(logs).back(), "skipping CSI volume with non-UTF-8 destination");
}

// The foreign volume has both valid metadata and a valid handle. The pod uid in its path is thus
// the one reason to reject it, and that has to happen before either is used.
TEST_F(CsiDiscovery, AnotherPodsCsiSourceIsWarnedOncePerFunctionAndInNeitherList) {
  const std::string foreign = csi_volume("pv", handle_json("fs-0123abcd"), kOtherUid);
  metadata(foreign, kBaseMeta);
  const auto spec = spec_of({bound(foreign)});
  LogCapture logs;
  EXPECT_TRUE(extract_yrs_volumes(spec, {}, *root_)->empty());
  EXPECT_TRUE(extract_csi_filesystem_volumes(spec, {}, *root_).empty());
  EXPECT_EQ(warnings(logs), (std::vector<std::string>{
                                "extract_yrs_volumes: ignoring cross-pod CSI source " + foreign,
                                "extract_csi_filesystem_volumes: ignoring cross-pod CSI source " + foreign,
                            }));
}

// Uses a real tmpfs mount and the real mount table, because the file-system type is what sets this
// volume apart. It must be missing from both lists and appear instead among the paths to
// replicate.
TEST_F(CsiDiscovery, ATmpfsCsiVolumeIsReplicatedNotDiscovered) {
  const std::string source = csi_volume("secrets-store", "");
  tmpfs(source);
  const auto spec = spec_of({bound(source)});
  const auto real_mountinfo = mountinfo();
  EXPECT_TRUE(extract_yrs_volumes(spec, real_mountinfo, *root_)->empty());
  EXPECT_TRUE(extract_csi_filesystem_volumes(spec, real_mountinfo, *root_).empty());
  EXPECT_EQ(map_kubelet_volume_path(spec, real_mountinfo), (std::vector<MountPair>{{source, "/data"}}));
  // A spec without a mount list gives an empty result, not an error.
  EXPECT_TRUE(extract_yrs_volumes(oci::Spec{}, real_mountinfo, *root_)->empty());
}

TEST_F(CsiDiscovery, MetadataFileIsNamedBySha256OfTheNormalFormPath) {
  // printf %s /var/lib/kubelet/pods/0123456789abcdef/volumes/kubernetes.io~csi/pv/mount | sha256sum
  const std::string digest = "3cc99bfc3a45b4f025f5b41c65058de502e4ea5e9b86d67f9e842dae7de725d8";
  // The second spelling has a doubled slash, a "." component and a trailing slash. Both must give
  // one digest, or a spec spelling the path differently would miss the driver's file.
  for (const std::string source : {"/var/lib/kubelet/pods/0123456789abcdef/volumes/kubernetes.io~csi/pv/mount",
                                   "/var/lib/kubelet/pods/0123456789abcdef//volumes/kubernetes.io~csi/./pv/mount/"}) {
    EXPECT_EQ(yrs_metadata_path(source), std::string(kYrsDriverPluginDir) + "/mounts/" + digest + ".json");
  }
}

// Covers the reader on its own: a handle, an absent handle, malformed JSON, an oversized file, a
// symbolic link, and sources without a usable parent directory.
TEST_F(CsiDiscovery, ReadVolDataReadsOnlyAPlainFileBelowThePodRoot) {
  const std::string volume = pod("volumes/kubernetes.io~csi/pv");
  const std::string source = volume + "/mount";
  std::filesystem::create_directories(source);
  const std::string vol_data = volume + "/vol_data.json";
  const auto read = [&]() {
    const auto handle = read_vol_data(*root_, source);
    return handle ? handle->value_or("<none>") : "error: " + handle.error().to_string();
  };
  file(vol_data, handle_json("fs-0123abcd"));
  EXPECT_EQ(read(), "fs-0123abcd");
  file(vol_data, R"({"volumeHandle":null,"other":1})");
  EXPECT_EQ(read(), "<none>");
  file(vol_data, R"({"volumeHandle":"a","volumeHandle":"b"})");
  EXPECT_EQ(read(), "error: parse " + vol_data + ": duplicate field `volumeHandle`");
  file(vol_data, R"({"volumeHandle":7})");
  EXPECT_EQ(read(), "error: parse " + vol_data + ": invalid type for field `volumeHandle`: expected a string");
  // One byte over the limit, 65537 in all. Blanks alone would not parse either, so the message
  // shows that the size is checked first.
  file(vol_data, std::string(kVolDataMaxBytes + 1, ' '));
  EXPECT_TRUE(read().ends_with("file is larger than 65536 bytes")) << read();
  std::filesystem::remove(vol_data);
  file(volume + "/elsewhere.json", handle_json("fs-0123abcd"));
  // The link's target is a valid file in the same directory, so the refusal is due to the link
  // itself and not to where it leads or what it holds.
  link(vol_data, "elsewhere.json");
  EXPECT_TRUE(read().starts_with("error: read_file_no_symlinks open")) << read();

  const auto no_parent = read_vol_data(*root_, "/");
  EXPECT_EQ(no_parent.error().to_string(), "CSI source has no parent dir: /");
  // The path is well formed but belongs to another pod, so it lies outside the root that the
  // reader was given.
  const auto outside = read_vol_data(*root_, pod("volumes/kubernetes.io~csi/pv/mount", kOtherUid));
  EXPECT_TRUE(outside.error().to_string().starts_with("source ")) << outside.error().to_string();
}

}  // namespace
}  // namespace kelvo::shim::csi
