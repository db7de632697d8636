/*
 * These tests feed JSON text to the readers for the manifest, the index and the image
 * configuration, then check the values that come back or the exact text of the refusal. Most
 * inputs begin as a valid json value from descriptor() or manifest_with(), which a test alters and
 * dumps, because the readers take text rather than parsed values. A success test asserts the read
 * first and only then looks at its members. Refusal tests compare messages that carry the path to
 * the offending member, so a change in the readers' wording or path format shows up here.
 */
#include "registry/oci.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelvo::registry::oci {
namespace {

using nlohmann::json;

// It has the shape of a real sha256 digest, the algorithm prefix and 64 hex digits, but it is the
// hash of no content used here. The readers under test get only the document, so nothing is
// compared with it.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Returns a fresh value on each call, so a test can add or erase members on its copy without
// touching the others.
json descriptor(std::string_view media_type = "application/vnd.oci.image.layer.v1.tar") {
  // Each inner pair starts with a string, which is what makes nlohmann build an object here
  // instead of an array of arrays.
  return {{"mediaType", media_type}, {"digest", kDigest}, {"size", 7}};
}

// Starts from a manifest that reads successfully and replaces whole top-level members. update()
// does not merge nested values, so passing "layers" swaps the entire array, and passing an empty
// object leaves the base as it is. It cannot remove a member; a test that needs one absent erases
// it afterwards.
json manifest_with(const json& members) {
  json manifest = {{"schemaVersion", 2}, {"config", descriptor()}, {"layers", json::array({descriptor()})}};
  manifest.update(members);
  return manifest;
}

// One layer carries the optional members and the other has none, so a single read covers present,
// empty and absent values side by side.
TEST(OciDocuments, KeepsEveryMemberAndTellsAbsentFromEmpty) {
  json full = descriptor();
  full["urls"] = json::array({"https://mirror.example/blob"});
  full["annotations"] = {{"org.opencontainers.image.title", "layer"}};
  full["platform"] = {{"architecture", "arm64"},
                      {"os", "linux"},
                      {"os.version", "6.1"},
                      {"os.features", json::array({"f"})},
                      {"variant", "v8"},
                      {"features", json::array()}};
  full["artifactType"] = "application/example";
  full["data"] = "eA==";
  // The readers have no such member. The read must still succeed, which fixes the rule that
  // unknown members are skipped while malformed known ones are refused.
  full["unknown"] = "ignored";
  const auto read = read_image_manifest(
      manifest_with({{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"layers", json::array({full, descriptor()})},
                     {"subject", descriptor("application/vnd.oci.image.manifest.v1+json")},
                     {"annotations", json::object()}})
          .dump());
  // An ASSERT is needed because the lines below dereference the result, which holds no document if
  // the read failed.
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->schema_version, 2u);
  EXPECT_EQ(read->media_type, "application/vnd.oci.image.manifest.v1+json");
  // The artifactType above was set on a layer, so the manifest's own must stay without a value.
  EXPECT_FALSE(read->artifact_type);
  ASSERT_EQ(read->layers.size(), 2u);
  const Descriptor& layer = read->layers[0];
  EXPECT_EQ(layer.size, 7u);
  EXPECT_EQ(layer.urls, std::vector<std::string>{"https://mirror.example/blob"});
  ASSERT_TRUE(layer.platform);
  EXPECT_EQ(layer.platform->variant, "v8");
  EXPECT_EQ(layer.platform->os_version, "6.1");
  EXPECT_EQ(layer.platform->features, std::vector<std::string>{});
  EXPECT_EQ(layer.artifact_type, "application/example");
  // The text comes back exactly as written in the document; the reader does not decode it.
  EXPECT_EQ(layer.data, "eA==");
  // An empty map is kept apart from none, and descriptors compare member by member.
  EXPECT_EQ(read->annotations, Annotations{});
  EXPECT_FALSE(read->layers[1].annotations);
  // Both layers share media type, digest and size, so only the optional members can make them
  // unequal.
  EXPECT_NE(read->layers[0], read->layers[1]);
  ASSERT_TRUE(read->subject);
  EXPECT_EQ(read->subject->media_type, "application/vnd.oci.image.manifest.v1+json");
}

// The top-level mediaType is left out on purpose: an index without one is accepted and reads as
// having none.
TEST(OciDocuments, ReadsTheIndexWithItsPlatforms) {
  json entry = descriptor("application/vnd.oci.image.manifest.v1+json");
  entry["platform"] = {{"architecture", "arm64"}, {"os", "linux"}};
  const auto read = read_image_index(json{{"schemaVersion", 2}, {"manifests", json::array({entry, descriptor()})}}.dump());
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->manifests.size(), 2u);
  // Only two members are set and the rest keep their defaults, so the equality below also requires
  // that the reader invents no values for platform members the entry lacks.
  Platform arm64;
  arm64.architecture = "arm64";
  arm64.os = "linux";
  EXPECT_EQ(read->manifests[0].platform, arm64);
  EXPECT_FALSE(read->manifests[1].platform);
  EXPECT_FALSE(read->media_type);
}

// Each broken value is a copy of a valid one with one member changed or removed, so the expected
// message can be tied to that member. Paths grow from the outside in: a bad platform in the first
// layer gives "layers[0]: platform: " and then the reason, with array positions counted from zero.
TEST(OciDocuments, RefusesWhatIsNotAStrictDocumentNamingTheMember) {
  json negative = descriptor();
  negative["size"] = -1;
  json fractional = descriptor();
  fractional["size"] = 1.5;
  json numeric_digest = descriptor();
  numeric_digest["digest"] = 7;
  json no_digest = descriptor();
  no_digest.erase("digest");
  json bad_platform = descriptor();
  bad_platform["platform"] = {{"architecture", "arm64"}};
  json bad_annotations = descriptor();
  bad_annotations["annotations"] = {{"k", 1}};
  json no_layers = manifest_with(json::object());
  no_layers.erase("layers");
  struct Case {
    std::string text;
    std::string error;
  };
  // Two cases are raw text because a json value could not carry them. 18446744073709551616 is
  // 2^64, one more than an unsigned 64-bit integer can hold, and a json object keeps a single
  // value per key, so a repeated schemaVersion would vanish before dump(). The case with " {}"
  // appended is a valid manifest followed by a second value, which must be refused as a whole.
  const std::vector<Case> cases{
      {no_layers.dump(), "missing field `layers`"},
      {manifest_with({{"layers", json::array({descriptor(), negative})}}).dump(),
       "layers[1]: invalid type for field `size`: expected an unsigned 64-bit integer"},
      {manifest_with({{"config", fractional}}).dump(),
       "config: invalid type for field `size`: expected an unsigned 64-bit integer"},
      {R"({"schemaVersion":2,"config":{"mediaType":"m","digest":"d","size":18446744073709551616},"layers":[]})",
       "config: invalid type for field `size`: expected an unsigned 64-bit integer"},
      {manifest_with({{"config", numeric_digest}}).dump(),
       "config: invalid type for field `digest`: expected a string"},
      {manifest_with({{"subject", no_digest}}).dump(), "subject: missing field `digest`"},
      {manifest_with({{"layers", json::array({bad_platform})}}).dump(),
       "layers[0]: platform: missing field `os`"},
      {manifest_with({{"layers", json::array({bad_annotations})}}).dump(),
       "layers[0]: invalid type for field `annotations`: expected an object of strings"},
      {manifest_with({{"schemaVersion", "2"}}).dump(),
       "invalid type for field `schemaVersion`: expected an unsigned 64-bit integer"},
      {R"({"schemaVersion":2,"schemaVersion":2,"config":{},"layers":[]})", "duplicate field `schemaVersion`"},
      {manifest_with(json::object()).dump() + " {}", ""},
      {"[]", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_image_manifest(c.text);
    ASSERT_FALSE(read);
    // An empty expected text means that only the refusal matters and its wording is left open.
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(read_image_index(R"({"schemaVersion":2})").error().to_string(), "missing field `manifests`");
}

// Reads a full configuration once, then breaks copies of the same document to check that paths
// into rootfs and history are named in the errors.
TEST(OciDocuments, ReadsTheImageConfiguration) {
  const json document = {
      {"created", "2026-01-02T03:04:05Z"},
      {"architecture", "arm64"},
      {"os", "linux"},
      {"variant", "v8"},
      {"config",
       {{"User", "1000"},
        {"ExposedPorts", {{"80/tcp", json::object()}}},
        {"Env", json::array({"PATH=/bin"})},
        {"Cmd", json::array()},
        {"Labels", {{"k", "v"}}},
        {"ArgsEscaped", true}}},
      {"rootfs", {{"type", "layers"}, {"diff_ids", json::array({kDigest})}}},
      {"history", json::array({{{"created_by", "build"}, {"empty_layer", true}}})}};
  const auto read = read_image_configuration(document.dump());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->architecture, "arm64");
  EXPECT_EQ(read->variant, "v8");
  EXPECT_FALSE(read->author);
  ASSERT_TRUE(read->config);
  // In the document the ports are the keys of an object with empty values; the reader returns just
  // the keys as a list.
  EXPECT_EQ(read->config->exposed_ports, std::vector<std::string>{"80/tcp"});
  // Cmd was written as an empty array and Entrypoint was left out, so the first must equal an
  // empty list while the second has no value.
  EXPECT_EQ(read->config->cmd, std::vector<std::string>{});
  EXPECT_FALSE(read->config->entrypoint);
  EXPECT_EQ(read->config->args_escaped, true);
  EXPECT_EQ(read->rootfs.diff_ids, std::vector<std::string>{kDigest});
  ASSERT_TRUE(read->history);
  EXPECT_EQ(read->history->at(0).empty_layer, true);

  json no_diff_ids = document;
  no_diff_ids["rootfs"].erase("diff_ids");
  EXPECT_EQ(read_image_configuration(no_diff_ids.dump()).error().to_string(), "rootfs: missing field `diff_ids`");
  // The string "yes" stands where a boolean belongs. It must be refused with its position in the
  // history, not converted.
  json bad_history = document;
  bad_history["history"][0]["empty_layer"] = "yes";
  EXPECT_EQ(read_image_configuration(bad_history.dump()).error().to_string(),
            "history[0]: invalid type for field `empty_layer`: expected a boolean");
}

}  // namespace
}  // namespace kelvo::registry::oci
