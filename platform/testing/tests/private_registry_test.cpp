/*
 * Runs a real PrivateRegistry in each test and checks over HTTP what it serves. A test pushes
 * content through the registry's own helpers, then reads it back with the fixture's plain HTTP
 * get, so that what was stored is judged by the replies and not by the helper that stored it.
 * Covered are manifests by tag and by digest, basic authentication, and signatures found through
 * an index under a tag made from the image's digest. Tests that need an image on disk build it in
 * a temporary directory, which the fixture removes at the end.
 */
#include "platform/testing/private_registry.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/async/clock.hpp"
#include "platform/http/client.hpp"
#include "platform/testing/http_exchange.hpp"
#include "platform/testing/oci_archive.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {
namespace {

namespace fs = std::filesystem;

class PrivateRegistryTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so the directory goes whatever the outcome; work stays empty
  // in tests that never call make_work.
  void TearDown() override {
    if (!work.empty()) fs::remove_all(work);
  }

  // Each call makes its own client and drives the exchange to its end on io, so the test body
  // stays sequential. An HTTP refusal is still a reply: a 401 comes back as a value with its
  // status, and callers must check that as well as the result.
  Result<HttpReply> get(const std::string& url, std::vector<http::Header> headers = {}) {
    http::Request request("GET", url);
    request.headers = std::move(headers);
    http::Client client(async::real_clock());
    return run(io, http_exchange(client, std::move(request)));
  }

  // Call it at most once a test: TearDown removes only the directory that work names last.
  fs::path make_work() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kregtest-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    work = tmpl;
    return work;
  }

  boost::asio::io_context io;
  fs::path work;
};

TEST_F(PrivateRegistryTest, ServesAPushedManifestByTagAndByDigest) {
  auto registry = PrivateRegistry::start();
  ASSERT_TRUE(registry) << registry.error().to_string();
  auto& peer = **registry;
  const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  auto config_digest = peer.push_blob("demo/app", config);
  ASSERT_TRUE(config_digest) << config_digest.error().to_string();
  // The manifest names its config by digest and byte length, so the blob is pushed first and its
  // digest put in here. The doubled braces are fmt's escape for single ones.
  const std::string manifest = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[]}})",
      kOciManifest, *config_digest, config.size());
  auto manifest_digest = peer.push_manifest("demo/app", "v1", kOciManifest, manifest);
  ASSERT_TRUE(manifest_digest) << manifest_digest.error().to_string() << "\n" << peer.log();

  // Both references have to give the same bytes and the same digest header; the body is compared
  // whole because a digest covers the exact bytes, down to the spacing.
  for (const std::string& reference : {std::string("v1"), *manifest_digest}) {
    auto reply = get(peer.url("/v2/demo/app/manifests/" + reference), {{"Accept", std::string(kOciManifest)}});
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->status, 200u) << reference;
    EXPECT_EQ(reply->body, manifest) << reference;
    EXPECT_EQ(http::find_header(reply->headers, "Docker-Content-Digest"), *manifest_digest) << reference;
  }
  auto blob = get(peer.url("/v2/demo/app/blobs/" + *config_digest));
  ASSERT_TRUE(blob) << blob.error().to_string();
  EXPECT_EQ(blob->body, config);
}

TEST_F(PrivateRegistryTest, WithHtpasswdAsksForBasicCredentialsAndTakesSkopeoCopies) {
  auto registry = PrivateRegistry::start(PrivateRegistry::Credentials{"puller", "s3cret pass"});
  ASSERT_TRUE(registry) << registry.error().to_string();
  auto& peer = **registry;
  const fs::path dir = make_work();
  fs::create_directories(dir / "rootfs");
  std::ofstream(dir / "rootfs/hello.txt") << "hello\n";
  const auto archive = write_oci_archive(dir, "kelvo.test/hello", "1", tar_of(dir / "rootfs"), R"({"Cmd":["/hello"]})");
  // The copy goes through the registry's helper, which has to get past the password check without
  // the test handing it any credentials here.
  auto copied = peer.copy_archive(archive, "demo/hello", "1");
  ASSERT_TRUE(copied) << copied.error().to_string() << "\n" << peer.log();

  const std::string manifest_url = peer.url("/v2/demo/hello/manifests/1");
  // The same URL is asked twice, first without an Authorization header and then with one, so the
  // header alone explains the change from 401 to 200.
  auto refused = get(manifest_url, {{"Accept", std::string(kOciManifest)}});
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(http::find_header(refused->headers, "WWW-Authenticate"),
            fmt::format("Basic realm=\"{}\"", PrivateRegistry::kRealm));

  auto allowed =
      get(manifest_url, {{"Accept", std::string(kOciManifest)}, {"Authorization", *peer.basic_authorization()}});
  ASSERT_TRUE(allowed) << allowed.error().to_string();
  EXPECT_EQ(allowed->status, 200u) << allowed->body;
  EXPECT_NE(allowed->body.find("\"layers\""), std::string::npos) << allowed->body;
}

TEST_F(PrivateRegistryTest, SignaturesReferToTheManifestBehindItsFallbackTag) {
  auto registry = PrivateRegistry::start();
  ASSERT_TRUE(registry) << registry.error().to_string();
  auto& peer = **registry;
  const fs::path dir = make_work();
  fs::create_directories(dir / "rootfs");
  std::ofstream(dir / "rootfs/hello.txt") << "hello\n";
  const auto archive = write_oci_archive(dir, "kelvo.test/hello", "1", tar_of(dir / "rootfs"), "{}");
  ASSERT_TRUE(peer.copy_archive(archive, "demo/hello", "1")) << peer.log();
  const auto subject = peer.manifest("demo/hello", "1");
  ASSERT_TRUE(subject) << subject.error().to_string();
  EXPECT_EQ(subject->media_type, kOciManifest);
  // Asking again by the digest just learned must lead to the same manifest, here judged by its
  // size.
  const auto by_digest = peer.manifest("demo/hello", subject->digest);
  ASSERT_TRUE(by_digest) << by_digest.error().to_string();
  EXPECT_EQ(by_digest->size, subject->size);

  ASSERT_TRUE(peer.push_signatures("demo/hello", *subject, {"envelope one", "envelope two"})) << peer.log();
  // A tag can't hold a colon, so the fallback tag is the digest with its colon replaced by a dash:
  // "sha256:ab12" becomes "sha256-ab12".
  std::string tag = subject->digest;
  tag[tag.find(':')] = '-';
  auto index = get(peer.url("/v2/demo/hello/manifests/" + tag), {{"Accept", std::string(kOciIndex)}});
  ASSERT_TRUE(index) << index.error().to_string();
  ASSERT_EQ(index->status, 200u) << index->body;
  const auto entries = nlohmann::json::parse(index->body)["manifests"];
  ASSERT_EQ(entries.size(), 2u) << index->body;
  std::vector<std::string> envelopes;
  // Follows each index entry to its signature manifest and from there to the first layer, whose
  // blob is the envelope as it was pushed.
  for (const auto& entry : entries) {
    EXPECT_EQ(entry["artifactType"], "application/vnd.cncf.notary.signature");
    auto signature = get(peer.url("/v2/demo/hello/manifests/" + entry["digest"].get<std::string>()),
                         {{"Accept", std::string(kOciManifest)}});
    ASSERT_TRUE(signature) << signature.error().to_string();
    const auto manifest = nlohmann::json::parse(signature->body);
    // All three fields must match, since the subject is what ties a signature to this one image
    // manifest.
    EXPECT_EQ(
        manifest["subject"],
        nlohmann::json({{"mediaType", subject->media_type}, {"digest", subject->digest}, {"size", subject->size}}));
    auto blob = get(peer.url("/v2/demo/hello/blobs/" + manifest["layers"][0]["digest"].get<std::string>()));
    ASSERT_TRUE(blob) << blob.error().to_string();
    envelopes.push_back(blob->body);
  }
  // Comparing vectors also fixes the order: the index lists signatures in the order they were
  // pushed.
  EXPECT_EQ(envelopes, std::vector<std::string>({"envelope one", "envelope two"}));
}

}  // namespace
}  // namespace kelvo::platform::testing
