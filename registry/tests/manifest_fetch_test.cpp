/*
 * Fetches manifests end to end with fetch_pull_manifest, from a real private registry either
 * directly or through a front process that asks for tokens and can replace chosen answers.
 * Upstream starts the registry once and fills it with a plain image and a multi-architecture
 * index; the ManifestFetch fixture gives each test its own io_context, directory tree and fronts.
 * Tests that need bad or unusual answers script them as faults on a manifest's path, using
 * served() to build the answer. They then check the returned bytes, digests and errors, and in
 * places the requests the front recorded.
 */
#include "registry/manifest.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/bindings/digest.hpp"
#include "fakes/registry_front/testing/front_process.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/oci_archive.hpp"
#include "platform/testing/private_registry.hpp"
#include "platform/testing/run.hpp"
#include "registry/documents.hpp"
#include "registry/tests/loopback_client.hpp"

namespace kelvo::registry_client_tests {
namespace {

namespace asio = boost::asio;
using fakes::registry_front::testing::RegistryFrontProcess;
using nlohmann::json;
using platform::testing::kOciIndex;
using platform::testing::kOciManifest;
using platform::testing::PrivateRegistry;
using registry::FetchedManifest;
using registry::RegistryError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kConfigMediaType = "application/vnd.oci.image.config.v1+json";
constexpr std::string_view kLayerMediaType = "application/vnd.oci.image.layer.v1.tar+gzip";

std::string sha256_of(std::string_view bytes) { return "sha256:" + crypto::bindings::digest::sha256_hex(bytes); }

// The layer's digest and size are computed from its media type text, because push_image uploads
// that very text as the layer's blob. Changing one without the other would make the manifest name
// a blob that was not pushed.
std::string image_manifest(std::string_view config_digest, std::uint64_t config_size, std::string_view layer_type) {
  return json{{"schemaVersion", 2},
              {"mediaType", kOciManifest},
              {"config", {{"mediaType", kConfigMediaType}, {"digest", config_digest}, {"size", config_size}}},
              {"layers", json::array({{{"mediaType", layer_type}, {"digest", sha256_of(layer_type)}, {"size", layer_type.size()}}})}}
      .dump();
}

// The upstream registry, shared by the suite: "app:v1" a manifest, "multi:v1"
// an index over amd64, "unknown" and arm64 (variant v8) manifests.
class Upstream {
 public:
  // Built on the first call and kept until the process ends, so the tests share one registry. If
  // the constructor throws, the test that called fails and the next call tries again.
  static Upstream& get() {
    static Upstream upstream;
    return upstream;
  }

  PrivateRegistry& registry() { return *registry_; }
  std::string manifest;                      // app:v1
  std::string arm64_manifest_digest;         // multi:v1's arm64 entry
  std::string arm64_manifest;

 private:
  // Contents go in from the bottom up: blobs, then the manifests that name them, then the index
  // that names the manifests. A registry may refuse a manifest whose parts it doesn't hold yet.
  Upstream() {
    auto started = PrivateRegistry::start();
    if (!started) throw std::runtime_error(started.error().to_string());
    registry_ = std::move(*started);
    manifest = push_image("app", "v1", "amd64", kLayerMediaType);
    json entries = json::array();
    // arm64 comes last on purpose of the check: a client that simply took the first entry would
    // return the amd64 manifest and fail the test. Each image is also tagged with its
    // architecture.
    for (const std::string architecture : {"amd64", "unknown", "arm64"}) {
      const std::string pushed = push_image("multi", architecture, architecture, kLayerMediaType);
      json platform = {{"architecture", architecture}, {"os", "linux"}};
      if (architecture == "arm64") {
        platform["variant"] = "v8";
        arm64_manifest = pushed;
        arm64_manifest_digest = sha256_of(pushed);
      }
      entries.push_back({{"mediaType", kOciManifest},
                         {"digest", sha256_of(pushed)},
                         {"size", pushed.size()},
                         {"platform", platform}});
    }
    const auto index = json{{"schemaVersion", 2}, {"mediaType", kOciIndex}, {"manifests", entries}}.dump();
    must(registry_->push_manifest("multi", "v1", kOciIndex, index));
  }

  // Throws instead of using ASSERT, which returns from the enclosing function and so can't be used
  // in a constructor or in a function that returns a value.
  template <class T>
  static T must(platform::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }

  // An image for `architecture` under `repository:tag`; its manifest bytes.
  std::string push_image(std::string_view repository, std::string_view tag, std::string_view architecture,
                         std::string_view layer_type) {
    // The architecture is part of the config, so the three images under "multi" get different
    // config digests and therefore different manifest digests.
    const std::string config =
        json{{"architecture", architecture}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", json::array()}}}}
            .dump();
    const auto config_digest = must(registry_->push_blob(repository, config));
    must(registry_->push_blob(repository, layer_type));  // the layer's bytes are its media type
    std::string manifest_bytes = image_manifest(config_digest, config.size(), layer_type);
    must(registry_->push_manifest(repository, tag, kOciManifest, manifest_bytes));
    // Returns the very bytes that were pushed, since digests and later comparisons depend on each
    // byte.
    return manifest_bytes;
  }

  std::unique_ptr<PrivateRegistry> registry_;
};

class ManifestFetch : public ::testing::Test {
 protected:
  // Callers that don't care about the recorded traffic pass nothing and get a throwaway record.
  // run() drives the coroutine on the fixture's io_context and hands back its result, so tests
  // read as plain sequential code.
  std::expected<FetchedManifest, RegistryError> fetch(std::string image, std::shared_ptr<Traffic> traffic = nullptr) {
    if (!traffic) traffic = std::make_shared<Traffic>();
    auto connector = std::make_shared<LoopbackConnector>(traffic);
    return platform::testing::run(
        io, registry::fetch_pull_manifest(std::move(image), nullptr, platform::async::real_clock(),
                                          platform::http::Connectors(connector, connector)));
  }

  // The script is a JSON object: empty for a front without faults, or {"faults": {path: answer}}
  // to replace the answers on given paths. Counting up first gives the directories front-1,
  // front-2 and so on, so several fronts in one test don't share files. Asking for the upstream's
  // port starts the registry if no test has done so yet.
  RegistryFrontProcess start_front(const json& script) {
    const auto dir = tree.paths().root() / fmt::format("front-{}", ++fronts);
    std::filesystem::create_directories(dir);
    return RegistryFrontProcess::start(
        io, dir, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), Upstream::get().registry().port()),
        script.dump());
  }

  static std::string host_of(const RegistryFrontProcess& front) {
    return fmt::format("127.0.0.1:{}", front.front().port());
  }

  asio::io_context io;
  platform::testing::HostTree tree;
  int fronts = 0;
};

// All expected values come from the bytes Upstream pushed, so the test would notice if the client
// parsed the manifest and wrote it out again instead of keeping what was served.
TEST_F(ManifestFetch, ByTagTheDigestIsOfTheServedBytesAndTheMediaTypeTheContentType) {
  auto& upstream = Upstream::get();
  const auto fetched = fetch(fmt::format("{}/app:v1", upstream.registry().host()));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->bytes, upstream.manifest);
  EXPECT_EQ(fetched->digest, sha256_of(upstream.manifest));
  EXPECT_EQ(fetched->media_type, kOciManifest);
  EXPECT_EQ(fetched->config_size, json::parse(upstream.manifest)["config"]["size"].get<std::uint64_t>());
  ASSERT_EQ(fetched->layers.size(), 1u);
  EXPECT_EQ(fetched->layer_encryption, registry::LayerEncryption::None);
}

// One pull takes two manifest requests, the index by tag and then the chosen entry by digest. The
// token obtained for the first has to serve for the second as well, so only one request to /token
// is allowed.
TEST_F(ManifestFetch, AnIndexYieldsTheArm64ManifestWithOneTokenExchange) {
  auto& upstream = Upstream::get();
  auto front = start_front(json::object());
  const auto fetched = fetch(fmt::format("{}/multi:v1", host_of(front)));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->bytes, upstream.arm64_manifest);
  EXPECT_EQ(fetched->digest, upstream.arm64_manifest_digest);

  const auto records = front.requests();
  std::vector<json> token_requests;
  for (const auto& record : records) {
    if (record["target"].get<std::string>().starts_with("/token")) token_requests.push_back(record);
  }
  EXPECT_EQ(token_requests.size(), 1u) << json(records).dump();
  // back() on an empty list is undefined, so the test must stop here if nothing was recorded.
  ASSERT_FALSE(records.empty());
  const auto& last = records.back();
  // The last request names the digest from the index rather than the tag "arm64", and carries the
  // first token the front issued.
  EXPECT_EQ(last["target"], fmt::format("/v2/multi/manifests/{}", upstream.arm64_manifest_digest));
  EXPECT_EQ(last["authorization"], "Bearer front-token-1");
  EXPECT_EQ(last["status"], 200);
}

// Describes a 200 answer for the front's script. Without header_digest the Docker-Content-Digest
// header is left out, which is different from sending a wrong one.
json served(std::string body, std::string content_type, std::optional<std::string> header_digest = std::nullopt) {
  json fault = {{"status", 200}, {"body", std::move(body)}, {"headers", {{"Content-Type", std::move(content_type)}}}};
  if (header_digest) fault["headers"]["Docker-Content-Digest"] = *header_digest;
  return fault;
}

// A manifest padded with blanks to exactly `size` bytes.
std::string manifest_of_size(std::size_t size) {
  // JSON allows blanks after the document, so the padded text still parses and only its length
  // changes. The size must be at least that of the unpadded manifest, or resize would cut it
  // short. The 6 is the length of "config", the text whose digest is used.
  std::string bytes = image_manifest(sha256_of("config"), 6, kLayerMediaType);
  bytes.resize(size, ' ');
  return bytes;
}

// Each row serves one scripted answer and checks the result with its own function, since some rows
// expect a value and others a certain kind of error. The header digest, if readable, is held
// against the body just as a pin in the reference is, and a digest of an unsupported or malformed
// kind is an error rather than being ignored.
TEST_F(ManifestFetch, ChecksWhatTheRegistryServesAgainstTheDigests) {
  const std::string manifest = Upstream::get().manifest;
  const std::string sha512 = *registry::compute_digest("sha512", manifest);
  const std::string pinned = sha256_of(manifest);
  const std::string upper = "sha256:" + std::string(64, 'A');
  const std::string sha384 = "sha384:" + std::string(96, 'a');
  struct Case {
    std::string name;
    std::string reference;  // after "<front>/app"
    json fault;             // on the manifest's path
    std::function<void(const std::expected<FetchedManifest, RegistryError>&)> check;
  };
  // Gives a text for success too, so a row that should have failed prints "succeeded" instead of
  // reading an error that isn't there.
  const auto error_text = [](const std::expected<FetchedManifest, RegistryError>& result) {
    return result ? std::string("succeeded") : result.error().to_string();
  };
  const std::vector<Case> cases{
      {"a sha512 pin is checked with SHA-512 and the digest is still SHA-256",
       "@" + sha512,
       served(manifest, std::string(kOciManifest)),
       [&](const auto& result) {
         // Inside a lambda ASSERT leaves only the lambda, which is enough here because nothing
         // follows the check in the loop.
         ASSERT_TRUE(result) << result.error().to_string();
         // The pin was SHA-512, yet the reported digest is the SHA-256 of the same bytes, so
         // callers get one form whatever the reference used.
         EXPECT_EQ(result->digest, pinned);
       }},
      {"a manifest list's Content-Type over a plain manifest",
       ":v1",
       served(manifest, "application/vnd.docker.distribution.manifest.list.v2+json"),
       [&](const auto& result) { EXPECT_EQ(error_text(result), "parse error: index: missing field `manifests`"); }},
      {"altered bytes under a pin, a wrong header: the header is named",
       "@" + pinned,
       served(manifest + " ", std::string(kOciManifest), sha256_of("other")),
       [&](const auto& result) {
         ASSERT_FALSE(result);
         const auto* mismatch = std::get_if<RegistryError::DigestMismatch>(&result.error().value);
         ASSERT_TRUE(mismatch) << result.error().to_string();
         // The added blank makes the body match neither the pin nor the header. Naming the
         // header's digest as the expected one shows that the header is compared before the pin.
         EXPECT_EQ(mismatch->expected, sha256_of("other"));
       }},
      {"the cap exactly", ":v1", served(manifest_of_size(registry::kMaxDocumentBytes), std::string(kOciManifest)),
       [&](const auto& result) { EXPECT_TRUE(result) << error_text(result); }},
      {"one byte over the cap",
       ":v1",
       served(manifest_of_size(registry::kMaxDocumentBytes + 1), std::string(kOciManifest)),
       [&](const auto& result) {
         // Together with the row before it this fixes the limit as inclusive: kMaxDocumentBytes
         // passes and one byte more fails.
         ASSERT_FALSE(result);
         EXPECT_TRUE(std::holds_alternative<RegistryError::BodyTooLarge>(result.error().value)) << error_text(result);
       }},
      {"an expected sha384 digest",
       "@" + sha384,
       served(manifest, std::string(kOciManifest)),
       [&](const auto& result) { EXPECT_EQ(error_text(result), "parse error: unsupported digest algorithm: sha384"); }},
      {"a header digest that is not visible ASCII counts as absent",
       ":v1",
       served(manifest, std::string(kOciManifest), "sha256:\xc3\xa9"),
       [&](const auto& result) { EXPECT_TRUE(result) << error_text(result); }},
      {"upper-case hex in the header",
       ":v1",
       served(manifest, std::string(kOciManifest), upper),
       [&](const auto& result) { EXPECT_THAT(error_text(result), StartsWith("parse error: sha256 encoded portion")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference after its "@" or ":" is the manifest's path.
    auto front = start_front({{"faults", {{fmt::format("/v2/app/manifests/{}", c.reference.substr(1)), c.fault}}}});
    // The row's reference keeps its leading "@" or ":", so ":v1" gives "<host>/app:v1" while the
    // fault sits on /v2/app/manifests/v1. If the two didn't match, the fault would never be
    // served.
    c.check(fetch(fmt::format("{}/app{}", host_of(front), c.reference)));
  }
}

// An entry's digest comes from the registry and becomes part of the next URL's path. Used
// unchecked, "../../v2/other/manifests/v1" could lead to another repository's manifest, so the
// client has to refuse it as a parse error first.
TEST_F(ManifestFetch, AnIndexEntryDigestIsCheckedBeforeItBecomesAUrl) {
  // The entry's platform is built from kNodeArch so that it is the one selected; otherwise the
  // fetch could fail for lack of a match without the digest being looked at.
  const std::string index =
      json{{"schemaVersion", 2},
           {"manifests",
            json::array({{{"mediaType", kOciManifest},
                          {"digest", "sha256:../../v2/other/manifests/v1"},
                          {"size", 1},
                          {"platform", {{"architecture", registry::kNodeArch}, {"os", "linux"}}}}})}}
          .dump();
  auto front = start_front({{"faults", {{"/v2/app/manifests/v1", served(index, std::string(kOciIndex))}}}});
  const auto fetched = fetch(fmt::format("{}/app:v1", host_of(front)));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(std::holds_alternative<RegistryError::Parse>(fetched.error().value)) << fetched.error().to_string();
  // The single request is the one for the index. A second would mean that the bad digest had
  // already been used in a URL.
  EXPECT_EQ(front.requests().size(), 1u);
}

}  // namespace
}  // namespace kelvo::registry_client_tests
