/*
 * Builds small image manifests as JSON, passes them to deserialize_image_manifest and checks the
 * facts it returns, the errors it gives and the log lines it writes. The helpers layer() and
 * manifest() use fixed digests and sizes, which the tests then expect word for word. Log output is
 * read through a LogCapture that has to exist before the call, since deserializing is what writes
 * the records.
 */
#include "registry/layers.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/log_capture.hpp"
#include "registry/client_settings.hpp"

namespace kelvo::registry {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kGzipLayer = "application/vnd.oci.image.layer.v1.tar+gzip";

// With null annotations the key is left out altogether, while json::object() writes an empty
// "annotations" member. The log test uses the second form to show that empty annotations add
// nothing to the line. The digest of b's and the size 3 reappear in the expected log messages.
json layer(std::string media_type, json annotations = nullptr) {
  json descriptor = {{"mediaType", std::move(media_type)}, {"digest", "sha256:" + std::string(64, 'b')}, {"size", 3}};
  if (!annotations.is_null()) descriptor["annotations"] = std::move(annotations);
  return descriptor;
}

// The config gets a digest of c's and the size 42, different from the layers' values, so a mix-up
// between config and layer fields would show in the assertions.
std::string manifest(const json& layers, int schema_version = 2) {
  return json{{"schemaVersion", schema_version},
              {"config",
               {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                {"digest", "sha256:" + std::string(64, 'c')},
                {"size", 42}}},
              {"layers", layers}}
      .dump();
}

// The mark counts anywhere in the media type, not just at the end. One marked layer of two gives
// Mixed, two of two give All, and an empty list gives None rather than All. Each layer also
// produces one log record, which the records column counts.
TEST(LayerClassification, ClassifiesByTheEncryptedMarkAnywhereInTheMediaType) {
  const std::string encrypted = std::string(kGzipLayer) + "+encrypted";
  struct Case {
    std::string name;
    json layers;
    LayerEncryption expected;
    std::size_t records;
  };
  const std::vector<Case> cases{
      {"no layers", json::array(), LayerEncryption::None, 0},
      {"one of two", json::array({layer(std::string(kGzipLayer)), layer(encrypted)}), LayerEncryption::Mixed, 2},
      {"both", json::array({layer(encrypted), layer(encrypted)}), LayerEncryption::All, 2},
      {"mark in the middle", json::array({layer("application/vnd.example+encrypted.tar")}), LayerEncryption::All, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so the count at the end covers this row's records only.
    platform::testing::LogCapture log("info");
    const auto facts = deserialize_image_manifest(manifest(c.layers));
    ASSERT_TRUE(facts) << facts.error().to_string();
    EXPECT_EQ(facts->layer_encryption, c.expected);
    EXPECT_EQ(facts->layers.size(), c.layers.size());
    EXPECT_EQ(facts->config_size, 42u);
    EXPECT_EQ(facts->config_digest, "sha256:" + std::string(64, 'c'));
    EXPECT_EQ(log.lines().size(), c.records);
  }
}

TEST(LayerClassification, RefusesOtherSchemaVersionsAndWhatIsNoManifest) {
  EXPECT_EQ(deserialize_image_manifest(manifest(json::array(), 1)).error().to_string(),
            "parse error: unsupported manifest schemaVersion: 1");
  // The layers are missing here as well, but the error names the config's field, so the config is
  // reported first.
  EXPECT_EQ(deserialize_image_manifest(R"({"schemaVersion":2,"config":{}})").error().to_string(),
            "parse error: manifest: config: missing field `mediaType`");
  // A complete manifest followed by one stray character must be refused as a whole. Only the
  // prefix is compared, because the rest is the JSON parser's own wording.
  EXPECT_THAT(deserialize_image_manifest(manifest(json::array()) + "x").error().to_string(),
              ::testing::StartsWith("parse error: manifest: "));
}

// Keys are logged in sorted order, so "evil\nkey" comes before "org.example.key" although it was
// given second. The expected text is a raw string, in which \n means a backslash and an n: the
// line break in the key has to be escaped in the log.
TEST(LayerClassification, LogsAnnotationKeysQuotedAndNeverTheirValues) {
  platform::testing::LogCapture log("info");
  const auto facts = deserialize_image_manifest(manifest(json::array(
      {layer(std::string(kGzipLayer), {{"org.example.key", "secret-value-1"}, {"evil\nkey", "secret-value-2"}}),
       layer(std::string(kGzipLayer), json::object())})));
  ASSERT_TRUE(facts) << facts.error().to_string();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, kClientLogTarget);
  EXPECT_EQ(lines[0].message,
            fmt::format("registry: layer[0] digest=sha256:{} media_type={} size=3 "
                        R"(annotations=["evil\nkey", "org.example.key"])",
                        std::string(64, 'b'), kGzipLayer));
  EXPECT_EQ(lines[1].message,
            fmt::format("registry: layer[1] digest=sha256:{} media_type={} size=3", std::string(64, 'b'), kGzipLayer));
  // Looks through every captured line, so a value that leaked into another record would be found
  // too.
  for (const auto& line : lines) EXPECT_THAT(line.message, Not(HasSubstr("secret-value")));
}

// The malformed digest doesn't make deserializing fail, so its text does reach the log. Escaping
// the line breaks in both digest and media type keeps the output at one record on one line.
TEST(LayerClassification, ARegistrysTextsStayOnTheirLogLine) {
  platform::testing::LogCapture log("info");
  auto forged = layer("application/x\nforged line");
  forged["digest"] = "sha256:\r\nanother";
  ASSERT_TRUE(deserialize_image_manifest(manifest(json::array({forged}))));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            R"(registry: layer[0] digest=sha256:\r\nanother media_type=application/x\nforged line size=3)");
}

}  // namespace
}  // namespace kelvo::registry
