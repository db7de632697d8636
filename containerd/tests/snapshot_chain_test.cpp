/*
 * Drives the chain snapshot and garbage collection label functions against containerd and checks
 * them from two sides: the gRPC requests the fixture recorded and the state that ctr reports.
 * Recorded calls pile up within a test, so front() or at(0) is the first call of a method and
 * back() the latest. The results are nested: the outer one tells failure from success, and for
 * ensure_chain_snapshot an empty inner one means that the chain already exists.
 */
#include "containerd/snapshot_chain.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containerd/content_ingest.hpp"
#include "containerd/image_digest.hpp"
#include "containerd/services/content/v1/content.pb.h"
#include "containerd/services/snapshots/v1/snapshots.pb.h"
#include "containerd/tests/fixture.hpp"
#include "platform/json/strict.hpp"
#include "annotations/keys.hpp"

namespace kelvo::containerd::testing {
namespace {

namespace content = ::containerd::services::content::v1;
namespace snapshots = ::containerd::services::snapshots::v1;

constexpr std::string_view kStat = "/containerd.services.snapshots.v1.Snapshots/Stat";
constexpr std::string_view kPrepare = "/containerd.services.snapshots.v1.Snapshots/Prepare";
constexpr std::string_view kCommit = "/containerd.services.snapshots.v1.Snapshots/Commit";

// Well-formed digests with no content behind them. The chain ID of a single layer is its diff ID,
// so each also serves as the snapshot name of its one-layer chain.
const std::string kLayerA = "sha256:" + std::string(64, 'a');
const std::string kLayerB = "sha256:" + std::string(64, 'b');

class SnapshotChain : public WithContainerd {
 protected:
  // The labels that `ctr snapshots info` shows for `name`.
  platform::json::Json snapshot_labels(const std::string& name) {
    const auto info = platform::json::parse_strict(ctr({"snapshots", "--snapshotter", "overlayfs", "info", name}));
    EXPECT_TRUE(info) << info.error().to_string();
    // EXPECT_TRUE does not end the function, so a failed parse must not be dereferenced below. A
    // snapshot without labels gives an empty object as well.
    if (!info || !info->contains("Labels")) return platform::json::Json::object();
    return info->at("Labels");
  }
};

TEST_F(SnapshotChain, PreparesTheTopLayerOnItsParent) {
  // The one-layer chain A first, so that it can be the parent of A B.
  ASSERT_TRUE(run(commit_placeholder_snapshot(connection(), kTestLease, kLayerA)));
  // The chain ID of two layers is the SHA-256 of the text "A B", so it differs from both layer
  // digests.
  const std::string chain_ab = compute_chain_ids(std::vector{kLayerA, kLayerB})->to_string();
  auto key = run(ensure_chain_snapshot(connection(), kTestLease, std::vector{kLayerA, kLayerB}));
  ASSERT_TRUE(key) << key.error().to_string();
  ASSERT_TRUE(*key);
  // The 36 characters after the 8 of "extract-" differ from call to call and are taken from the
  // key itself. What is pinned is the prefix, their number and the chain ID after one space: 8 +
  // 36 + 1 + 71 = 116 characters.
  EXPECT_EQ(**key, "extract-" + (**key).substr(8, 36) + " " + chain_ab);
  // The latest Stat belongs to the two-layer chain; the earlier one came from the placeholder and
  // is checked at the end.
  const auto stat = recorder_.calls_to(kStat).back().message<snapshots::StatSnapshotRequest>(0);
  EXPECT_EQ(stat.key(), chain_ab);
  EXPECT_EQ(stat.snapshotter(), "overlayfs");
  const auto prepare_call = recorder_.calls_to(kPrepare).back();
  const auto prepare = prepare_call.message<snapshots::PrepareSnapshotRequest>(0);
  EXPECT_EQ(prepare.key(), **key);
  // The parent is the chain below the top layer, here A alone, whose chain ID is kLayerA itself.
  EXPECT_EQ(prepare.parent(), kLayerA);
  EXPECT_TRUE(prepare.labels().empty());
  // Both travel as request metadata, not in the message. The lease keeps containerd's garbage
  // collector away from the new snapshot while the work goes on.
  EXPECT_EQ(prepare_call.metadata.find("containerd-namespace")->second, "k8s.io");
  EXPECT_EQ(prepare_call.metadata.find("containerd-lease")->second, kTestLease);

  // The placeholder of A went the same way, with no parent.
  const auto first_prepare = recorder_.calls_to(kPrepare).front().message<snapshots::PrepareSnapshotRequest>(0);
  // The bottom layer has nothing below it, which the snapshots API expresses as an empty parent.
  EXPECT_EQ(first_prepare.parent(), "");
  EXPECT_TRUE(first_prepare.key().ends_with(" " + kLayerA));
  EXPECT_EQ(recorder_.calls_to(kStat).front().message<snapshots::StatSnapshotRequest>(0).key(), kLayerA);
}

TEST_F(SnapshotChain, PlaceholderIsCommittedOnceWithItsTwoLabels) {
  ASSERT_TRUE(run(commit_placeholder_snapshot(connection(), kTestLease, kLayerA)));
  const auto labels = snapshot_labels(kLayerA);
  // Compares the whole object, so an additional label fails the test just as a missing one does.
  EXPECT_EQ(labels, platform::json::Json({{"containerd.io/snapshot.ref", kLayerA},
                                          {annotations::annotation_key("encrypted-placeholder"), "true"}}));
  const auto commit = recorder_.calls_to(kCommit).at(0).message<snapshots::CommitSnapshotRequest>(0);
  // Commit turns the active snapshot, found by its extract key, into one named by the chain ID.
  // That name is what later Stat calls look for.
  EXPECT_EQ(commit.name(), kLayerA);
  EXPECT_TRUE(commit.key().starts_with("extract-"));

  // Now the chain exists: one stat, nothing prepared or committed.
  const auto stats_before = recorder_.calls_to(kStat).size();
  ASSERT_TRUE(run(commit_placeholder_snapshot(connection(), kTestLease, kLayerA)));
  auto existing = run(ensure_chain_snapshot(connection(), kTestLease, std::vector{kLayerA}));
  ASSERT_TRUE(existing) << existing.error().to_string();
  // Success without a key: there is nothing left to extract.
  EXPECT_FALSE(*existing);
  // One Stat from each of the two calls above. The Prepare and Commit counts stay at the 1 that
  // the first placeholder caused.
  EXPECT_EQ(recorder_.calls_to(kStat).size(), stats_before + 2);
  EXPECT_EQ(recorder_.calls_to(kPrepare).size(), 1u);
  EXPECT_EQ(recorder_.calls_to(kCommit).size(), 1u);
}

TEST_F(SnapshotChain, EachCallForAMissingChainPreparesItsOwnKey) {
  auto first = run(ensure_chain_snapshot(connection(), kTestLease, std::vector{kLayerB}));
  // The first call only prepared a snapshot under its extract key and committed nothing, so the
  // chain ID is still missing and this call prepares again. Distinct keys keep two such
  // extractions from colliding.
  auto second = run(ensure_chain_snapshot(connection(), kTestLease, std::vector{kLayerB}));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(*first && *second);
  EXPECT_NE(**first, **second);
  for (const auto& key : {**first, **second}) {
    EXPECT_TRUE(key.starts_with("extract-")) << key;
    EXPECT_TRUE(key.ends_with(" " + kLayerB)) << key;
  }
}

TEST_F(SnapshotChain, ErrorsOfTheChainAndOfContainerd) {
  auto empty = run(ensure_chain_snapshot(connection(), kTestLease, std::vector<std::string>{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "diff_ids must not be empty");
  // An empty layer list is refused before containerd is asked anything.
  EXPECT_TRUE(recorder_.calls_to(kStat).empty());
  // A line break is not allowed in a gRPC metadata value, so the lease ID is turned down before
  // the first Stat goes out.
  auto bad_lease = run(commit_placeholder_snapshot(connection(), "a\nb", kLayerA));
  ASSERT_FALSE(bad_lease);
  EXPECT_EQ(bad_lease.error().error().message(), "bad lease header");
  EXPECT_TRUE(recorder_.calls_to(kStat).empty());
  // The parent A B needs does not exist.
  auto orphan = run(ensure_chain_snapshot(connection(), kTestLease, std::vector{kLayerB, kLayerA}));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().status()) << orphan.error().to_string();
}

TEST_F(SnapshotChain, GcLabelsReferenceConfigAndLayersAndKeepOtherLabels) {
  const std::string manifest = R"({"schemaVersion":2,"layers":[]})";
  const std::string digest = sha256_digest(manifest);
  // The blob has to be stored first, as both ctr and the Update call below label existing content.
  ASSERT_TRUE(run(write_blob(connection(), kTestLease, digest, manifest)));
  // A label from elsewhere, set before the update, so that an update replacing the whole label map
  // would show.
  ctr({"content", "label", digest, "kept=yes"});
  const std::string config = sha256_digest(std::string_view("config"));
  // The first and third layer are the same on purpose. Labels are numbered by position, so the
  // repeated digest appears under both l.0 and l.2.
  const std::vector<std::string> layers = {sha256_digest(std::string_view("l0")), sha256_digest(std::string_view("l1")),
                                           sha256_digest(std::string_view("l0"))};
  auto labelled = run(synthetic_gc_labels(connection(), kTestLease, digest, config, layers));
  ASSERT_TRUE(labelled) << labelled.error().to_string();

  const auto update =
      recorder_.calls_to("/containerd.services.content.v1.Content/Update").at(0).message<content::UpdateRequest>(0);
  EXPECT_EQ(update.info().digest(), digest);
  // One label for the configuration and three for the layers. The label kept=yes is not sent
  // along; the field mask is what preserves it.
  EXPECT_EQ(update.info().labels().size(), 4u);
  // The mask limits the update to these four labels, and containerd leaves the others as they are.
  // A set is compared because the order of the paths does not matter.
  const std::set<std::string> paths(update.update_mask().paths().begin(), update.update_mask().paths().end());
  EXPECT_EQ(paths, (std::set<std::string>{
                       "labels.containerd.io/gc.ref.content.config", "labels.containerd.io/gc.ref.content.l.0",
                       "labels.containerd.io/gc.ref.content.l.1", "labels.containerd.io/gc.ref.content.l.2"}));
  // Asks containerd itself for the result, since the recorded request only shows what was sent.
  const std::string listing = ctr({"content", "ls"});
  const std::vector<std::string> kept_and_config = {"kept=yes", "containerd.io/gc.ref.content.config=" + config};
  for (const auto& label : kept_and_config) {
    EXPECT_NE(listing.find(label), std::string::npos) << label << " in\n" << listing;
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string label = "containerd.io/gc.ref.content.l." + std::to_string(i) + "=" + layers[i];
    EXPECT_NE(listing.find(label), std::string::npos) << label << " in\n" << listing;
  }

  // A manifest without layers gets the configuration label alone.
  ASSERT_TRUE(run(synthetic_gc_labels(connection(), kTestLease, digest, config, {})));
  const auto lone =
      recorder_.calls_to("/containerd.services.content.v1.Content/Update").at(1).message<content::UpdateRequest>(0);
  // With no layers the mask names the configuration label and nothing else.
  EXPECT_EQ(lone.update_mask().paths_size(), 1);
}

}  // namespace
}  // namespace kelvo::containerd::testing
