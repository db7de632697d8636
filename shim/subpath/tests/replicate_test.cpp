/*
 * Runs the replication phases on real files in a kubelet tree, with a recording sink standing
 * where the guest would be. Most tests build a tree and a mount list, run a coroutine to its end
 * on the fixture's io_context, and then compare the sink's lines, the result sets and the log.
 * Several also pass the result to strip_unsynced_mounts and check the spec that remains. Log texts
 * are compared in full and in order in many places, so rewording or reordering a message in the
 * code breaks tests here.
 */
#include "shim/subpath/replicate.hpp"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/run.hpp"
#include "shim/csi/tests/kubelet_tree.hpp"
#include "shim/mount_sync/tests/recording_sink.hpp"
#include "shim/subpath/parent_volume.hpp"

namespace kelvo::shim::subpath {
namespace {

// The initialiser runs before main, so the environment is registered in time for its set-up to
// precede the first test. GoogleTest takes ownership of the object, and the variable exists only
// to make the call happen.
[[maybe_unused]] auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts("/var/lib"));

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::testing::LogCapture;
using platform::testing::run;
using Options = std::vector<std::string>;

class Replicate : public csi::testing::KubeletTree {
 protected:
  // The parameters run source first, but oci::Mount is initialised with the destination first.
  static oci::Mount bound(std::string source, std::string destination, Options options = {"rbind", "ro"}) {
    return {std::move(destination), std::move(source), std::move(options)};
  }
  static std::vector<std::string> messages(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) out.push_back(line.message);
    return out;
  }
  // The mount list is dereferenced unchecked, so a test has to set it before calling this.
  static std::vector<std::string> destinations(const oci::Spec& spec) {
    std::vector<std::string> out;
    for (const auto& mount : *spec.mounts) out.push_back(mount.destination);
    return out;
  }

  // The look-up compares this uid with the owner named in a source, so it has to be the uid that
  // pod() uses by default. `root_` is that same pod's directory.
  const shared_types::SandboxId uid_ = *shared_types::SandboxId::parse(std::string(kUid));
  std::shared_ptr<platform::fs::RootedDir> root_ = std::make_shared<platform::fs::RootedDir>(pod(""));
  // The fixture keeps its own reference so that the recorded lines can be read after the coroutine
  // has dropped its copy.
  std::shared_ptr<mount_sync::testing::RecordingSink> sink_ = std::make_shared<mount_sync::testing::RecordingSink>();
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{2};
};

// The five mounts cover the different ends a mount can have: two volumes are copied, the path with
// ".." is refused, the fifo yields nothing to copy, and /proc has no source and is left alone.
TEST_F(Replicate, VolumeBindMountsCopyTheAtomicWriterLayoutAndStripWhatWasNotCopied) {
  const std::string secret = pod("volumes/kubernetes.io~secret/token");
  const std::string cfg = pod("volumes/kubernetes.io~configmap/cfg");
  const std::string pipe = pod("volumes/kubernetes.io~configmap/pipe");
  const std::string traversal = pod("volumes/kubernetes.io~empty-dir/../../x");
  atomic_volume(secret, {{"token", "s3cr3t"}});
  atomic_volume(cfg, {{"app.conf", "a=1"}});
  fifo(pipe);
  oci::Spec spec;
  spec.mounts = {bound(secret, "/run/secrets/token"), bound(cfg, "/etc/cfg"), bound(traversal, "/x"),
                 bound(pipe, "/pipe"), oci::Mount{"/proc", std::nullopt, Options{"nosuid"}}};

  LogCapture logs;
  const auto binds = run(io_, replicate_bind_mounts(bind_mounts_to_replicate(spec, mountinfo()), root_, sink_, pool_));
  const std::string version(kVersionDir);
  const auto lines = sink_->lines();
  // Contains fixes no order and allows further lines. What matters is that the links are sent as
  // links: token points to ..data/token, ..data points to the version directory, and the content
  // is sent once, below that directory.
  for (const std::string& expected : {
           "link " + secret + "/..data -> " + version,
           "link " + secret + "/token -> ..data/token",
           "file " + secret + "/" + version + "/token s3cr3t",
           "link " + cfg + "/..data -> " + version,
           "link " + cfg + "/app.conf -> ..data/app.conf",
           "file " + cfg + "/" + version + "/app.conf a=1",
       }) {
    EXPECT_THAT(lines, Contains(expected));
  }
  // The refused source ends in /x, so any entry sent for it would match.
  EXPECT_THAT(lines, Not(Contains(HasSubstr("/x"))));
  EXPECT_EQ(binds.replicated_sources, (std::vector<std::string>{secret, cfg}));
  // The next line dereferences the result, so a missing source has to end the test here.
  ASSERT_NE(binds.synced.find(secret), nullptr);
  EXPECT_TRUE(binds.synced.find(secret)->contains(secret + "/token"));
  EXPECT_EQ(binds.not_synced, (std::set<std::string>{traversal, pipe}));

  // The empty sub-path result makes the first removal and the rewrite do nothing, which leaves
  // only the volume result at work.
  strip_unsynced_mounts(spec, {}, binds);
  EXPECT_EQ(destinations(spec), (std::vector<std::string>{"/run/secrets/token", "/etc/cfg", "/proc"}));
  // The fifo has no "skip" line: its pass copied nothing and reported no error, so only its
  // stripping is logged.
  EXPECT_EQ(messages(logs), (std::vector<std::string>{
                                "replicate_bind_mounts: skip disallowed path " + traversal + " -> /x",
                                "Create: stripping mount /x (source not synced)",
                                "Create: stripping mount /pipe (source not synced)",
                            }));
}

TEST_F(Replicate, AGuestRefusalSkipsAVolumeOrLeavesItPartlyCopied) {
  const std::string cfg = pod("volumes/kubernetes.io~configmap/cfg");
  atomic_volume(cfg, {{"app.conf", "a=1"}});
  const std::vector<csi::MountPair> mounts = {{cfg, "/etc/cfg"}};

  LogCapture logs;
  // The first entry sent is the volume directory itself, as the message checked below shows. With
  // it refused nothing is synced, and the volume lands in `not_synced`.
  sink_->fail_nth(1);
  const auto refused = run(io_, replicate_bind_mounts(mounts, root_, sink_, pool_));
  EXPECT_EQ(refused.not_synced, std::set<std::string>{cfg});
  // Now the first entry gets through and the second is refused, so the pass has both synced
  // entries and an error, and the volume is kept.
  sink_->fail_nth(2);
  const auto partial = run(io_, replicate_bind_mounts(mounts, root_, sink_, pool_));
  EXPECT_TRUE(partial.not_synced.empty());
  EXPECT_EQ(partial.replicated_sources, std::vector<std::string>{cfg});
  const auto lines = messages(logs);
  // The lines are indexed below, so a wrong count stops the test and prints what was logged.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "replicate_bind_mounts: skip " + cfg + " -> /etc/cfg: guest refused " + cfg);
  // Only the start is compared, which leaves open which entry is sent second.
  EXPECT_TRUE(lines[1].starts_with("replicate_bind_mounts: partial sync " + cfg + " -> /etc/cfg: guest refused "))
      << lines[1];
}

TEST_F(Replicate, ExecResourcesAreAllOrNothing) {
  const std::string root = "/var/lib/kubelet/exec-resources";
  file(root + "/ok", "tool");
  fifo(root + "/pipe");
  struct Case {
    std::string root;
    std::vector<csi::MountPair> mounts;
    std::string error;  // a prefix; empty for success
  };
  // In the first three cases the bad mount stands before the good /ok, so a loop that carried on
  // would leave a line in the sink. The relative root fails with a mount but succeeds with none,
  // because an empty list returns before the root is validated. Its error names
  // exec_resources_root twice: once as the added context and once in the validator's own text. For
  // /gone the expected prefix stops where the sync error's text begins.
  const std::vector<Case> cases = {
      {root, {{root + "/pipe", "/pipe"}, {root + "/ok", "/ok"}},
       "exec resource mount source missing on host: " + root + "/pipe -> /pipe"},
      {root, {{root + "/gone", "/gone"}, {root + "/ok", "/ok"}},
       "replicate exec resource mount " + root + "/gone -> /gone: "},
      {root, {{"/etc/passwd", "/p"}, {root + "/ok", "/ok"}}, "exec resource mount source not allowed: /etc/passwd -> /p"},
      {"relative", {{root + "/ok", "/ok"}}, "exec_resources_root: exec_resources_root must be absolute: \"relative\""},
      {root, {{root + "/ok", "/ok"}}, ""},
      {"relative", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The sink is shared by all cases, so lines from an earlier one would spoil the checks for an
    // empty sink.
    sink_->clear();
    LogCapture logs;
    const auto result = run(io_, replicate_exec_resource_mounts(c.mounts, c.root, sink_, pool_));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().to_string();
      // With no mounts there is no copy and no log line to compare.
      if (c.mounts.empty()) continue;
      EXPECT_EQ(sink_->lines(), std::vector<std::string>{"file " + root + "/ok tool"});
      EXPECT_EQ(messages(logs), std::vector<std::string>{"replicate_exec_resource_mounts: synced " + root +
                                                         "/ok -> /ok (1 entries)"});
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << result.error().to_string();
      // The mount after the failing one is never looked at.
      EXPECT_TRUE(sink_->lines().empty());
      EXPECT_TRUE(messages(logs).empty());
    }
  }
}

TEST_F(Replicate, ASubpathIsCopiedIntoItsParentVolumeAndItsMountNamesTheCopy) {
  const std::string cfg = pod("volumes/kubernetes.io~configmap/cfg");
  atomic_volume(cfg, {{"app.conf", "a=1"}});
  const std::string source = pod("volume-subpaths/cfg/app/0");
  // The bound file lies in the version directory, yet the value expected below is plain app.conf:
  // value_from_root drops the leading version component.
  bind_file(cfg + "/" + std::string(kVersionDir) + "/app.conf", source);
  // The parent comes from the volume's own mount in the spec, or else from the pod's directory.
  for (const bool with_volume_mount : {true, false}) {
    SCOPED_TRACE(with_volume_mount);
    sink_->clear();
    oci::Spec spec;
    spec.mounts = std::vector<oci::Mount>{bound(source, "/etc/app.conf")};
    // The volume mount goes in front so that back() still names the sub-path mount in the checks
    // at the end.
    if (with_volume_mount) spec.mounts->insert(spec.mounts->begin(), bound(cfg, "/etc/cfg"));
    const auto subpaths = csi::kubelet_subpath_mounts(*spec.mounts);
    const auto values = subpath_values(subpaths, mountinfo());
    EXPECT_EQ(values, (SubpathValues{{source, "app.conf"}}));

    LogCapture logs;
    const auto copied = run(io_, replicate_subpath_mounts(subpaths, values, *spec.mounts, uid_, root_, sink_, pool_));
    const std::string target = cfg + "/app.conf";
    // One plain file is sent, under its path in the volume and without the version directory or
    // links that a whole volume has.
    EXPECT_EQ(sink_->lines(), std::vector<std::string>{"file " + target + " a=1"});
    EXPECT_EQ(copied.replicated, (std::map<std::string, std::string>{{source, target}}));
    EXPECT_EQ(messages(logs),
              std::vector<std::string>{"replicate_subpath_mounts: " + source + " -> " + target + " (subpath=app.conf)"});

    // Nothing is in `not_synced`, so this call removes no mount and only rewrites the source of
    // the sub-path mount.
    strip_unsynced_mounts(spec, copied, {});
    EXPECT_EQ(spec.mounts->back().destination, "/etc/app.conf");
    EXPECT_EQ(spec.mounts->back().source, target);
  }
}

// Each of the five sources fails at a different step: the owner check, the type check during the
// sync, the missing value, the volume name, and the check of the target path.
TEST_F(Replicate, SubpathsThatCannotBeCopiedAreStrippedWithTheirReason) {
  const std::string cfg = pod("volumes/kubernetes.io~configmap/cfg");
  atomic_volume(cfg, {{"app.conf", "a=1"}});
  const std::string foreign = pod("volume-subpaths/cfg/app/0", kOtherUid);
  const std::string symlinked = pod("volume-subpaths/cfg/app/1");
  // A symlink passes all the path checks, since those look at text only, and is refused when
  // sync_subpath examines its type.
  link(symlinked, cfg + "/" + std::string(kVersionDir) + "/app.conf");
  const std::string valueless = pod("volume-subpaths/cfg/app/2");
  const std::string bad_name = pod("volume-subpaths/a\\b/app/3");
  const std::string escaping = pod("volume-subpaths/esc/app/4");
  // This is the source of an ordinary volume mount named esc. It becomes the parent of `escaping`,
  // so the ".." shows up only in the joined target, not in the sub-path's own source.
  const std::string escaping_parent = pod("volumes/kubernetes.io~configmap/../../../../../etc/volumes/x/esc");
  oci::Spec spec;
  spec.mounts = {bound(foreign, "/a"),   bound(symlinked, "/b"),           bound(valueless, "/c"),
                 bound(bad_name, "/d"),  bound(escaping_parent, "/esc"), bound(escaping, "/e")};
  const auto subpaths = csi::kubelet_subpath_mounts(*spec.mounts);
  // Six mounts go in and five come out, because /esc is a volume mount and not a sub-path.
  ASSERT_EQ(subpaths.size(), 5u);
  // The values are written by hand because none of these sources is bind mounted here, so
  // mountinfo has no entry for them. `valueless` is left out on purpose; the others need a value
  // to get as far as their own failure.
  const SubpathValues values = {
      {foreign, "app.conf"}, {symlinked, "app.conf"}, {bad_name, "app.conf"}, {escaping, "app.conf"}};

  LogCapture logs;
  const auto copied = run(io_, replicate_subpath_mounts(subpaths, values, *spec.mounts, uid_, root_, sink_, pool_));
  EXPECT_TRUE(copied.replicated.empty());
  EXPECT_EQ(copied.not_synced, (std::set<std::string>{foreign, symlinked, valueless, bad_name, escaping}));
  strip_unsynced_mounts(spec, copied, {});
  // /esc stays because the volume result passed in is empty.
  EXPECT_EQ(destinations(spec), std::vector<std::string>{"/esc"});

  const auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  // The first line comes from the parent look-up, which warns under its own target; the next comes
  // from the replication loop under the service target.
  EXPECT_EQ(lines[0].level, platform::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "kelvo_sandbox_shim::subpath");
  EXPECT_EQ(lines[1].target, "kelvo_sandbox_shim::service");
  const std::string target = escaping_parent + "/app.conf";
  // The reasons follow the order of the sub-paths, and the stripping lines follow the order of the
  // mounts in the spec. Only `foreign` has two lines of reason: the look-up's warning and then the
  // loop's own message.
  EXPECT_EQ(messages(logs),
            (std::vector<std::string>{
                "find_parent_volume_path: ignoring subpath source " + foreign + " (not this sandbox's own kubelet dir)",
                "replicate_subpath_mounts: no parent volume for " + foreign,
                "replicate_subpath_mounts: " + symlinked + " -> " + cfg + "/app.conf (subpath=app.conf)",
                "replicate_subpath_mounts: sync failed for " + symlinked +
                    ": unsupported file type for subpath source: " + symlinked,
                "replicate_subpath_mounts: no subpath value for " + valueless,
                "replicate_subpath_mounts: no parent volume for " + bad_name,
                "replicate_subpath_mounts: target path not allowed: " + target,
                "replicate_subpath_mounts: stripping mount /a (source not synced)",
                "replicate_subpath_mounts: stripping mount /b (source not synced)",
                "replicate_subpath_mounts: stripping mount /c (source not synced)",
                "replicate_subpath_mounts: stripping mount /d (source not synced)",
                "replicate_subpath_mounts: stripping mount /e (source not synced)",
            }));
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(Replicate, ParentVolumeIsLookedUpBelowThePodRootInPluginOrder) {
  // This volume exists under two plugins. The expected parent is the emptyDir one, because that
  // directory is probed before the CSI one.
  std::filesystem::create_directories(pod("volumes/kubernetes.io~empty-dir/both"));
  std::filesystem::create_directories(pod("volumes/kubernetes.io~csi/both"));
  std::filesystem::create_directories(pod("volumes/kubernetes.io~csi/csi-only"));
  // The link's target does not exist, so this is found only if the probe does not follow links.
  link(pod("volumes/kubernetes.io~secret/dangling"), "/nowhere");
  file(pod("volumes/kubernetes.io~projected/plain-file"), "");
  struct Case {
    std::string source;
    std::string volume;
    std::optional<std::string> parent;
  };
  const std::vector<Case> cases = {
      {pod("volume-subpaths/both/app/0"), "both", pod("volumes/kubernetes.io~empty-dir/both")},
      {pod("volume-subpaths/csi-only/app/0"), "csi-only", pod("volumes/kubernetes.io~csi/csi-only")},
      {pod("volume-subpaths/dangling/app/0"), "dangling", pod("volumes/kubernetes.io~secret/dangling")},
      {pod("volume-subpaths/plain-file/app/0"), "plain-file", pod("volumes/kubernetes.io~projected/plain-file")},
      {pod("volume-subpaths/none/app/0"), "none", std::nullopt},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    EXPECT_EQ(find_parent_volume_path(c.source, c.volume, uid_, *root_), c.parent) << c.source;
  }
  // A volume that is not found, like "none", is no reason for a warning; only a source with the
  // wrong owner is.
  EXPECT_TRUE(logs.lines().empty());

  // The volume "both" exists, so only the owner check can turn these down: another pod's uid, an
  // owner with a colon, an empty owner between two slashes, and a directory whose name merely
  // begins with "pods".
  for (const std::string& foreign : {pod("volume-subpaths/both/app/0", kOtherUid),
                                     std::string("/var/lib/kubelet/pods/a:b/volume-subpaths/both/app/0"),
                                     std::string("/var/lib/kubelet/pods//volume-subpaths/both/app/0"),
                                     std::string("/var/lib/kubelet/podsX/volume-subpaths/both/app/0")}) {
    EXPECT_EQ(find_parent_volume_path(foreign, "both", uid_, *root_), std::nullopt);
    // The capture collects lines across the whole loop, so each message is looked for by its own
    // source.
    EXPECT_TRUE(logs.contains("find_parent_volume_path: ignoring subpath source " + foreign +
                              " (not this sandbox's own kubelet dir)"))
        << foreign;
  }
}

}  // namespace
}  // namespace kelvo::shim::subpath
