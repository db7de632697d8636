/*
 * Runs the client's signature lookup against a real registry and against a scripted front before
 * it, then checks both what comes back and what was asked for. The upstream is filled once and
 * shared by the tests, which only read from it. Helpers build descriptors, manifests and indexes
 * from the very bytes that are served, so digests and sizes agree unless a row breaks them on
 * purpose. Each scripted row maps request paths to answers, starts its own front, runs one fetch
 * to its end and then judges result and record together.
 */
#include "registry/signatures.hpp"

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
#include "registry/tests/loopback_client.hpp"

namespace kelvo::registry_client_tests {
namespace {

namespace asio = boost::asio;
using fakes::registry_front::testing::RegistryFrontProcess;
using nlohmann::json;
using platform::testing::kOciIndex;
using platform::testing::kOciManifest;
using platform::testing::PrivateRegistry;
using registry::RegistryError;
using Signatures = std::vector<std::string>;

constexpr std::string_view kEmptyConfigType = "application/vnd.oci.empty.v1+json";
constexpr std::string_view kEnvelopeType = "application/jose+json";
constexpr std::string_view kRepository = "signed";

std::string sha256_of(std::string_view bytes) { return "sha256:" + crypto::bindings::digest::sha256_hex(bytes); }

// Digest and size both come from `bytes`, so a test that needs a false size overwrites it
// afterwards.
json descriptor_of(std::string_view media_type, std::string_view bytes) {
  return {{"mediaType", media_type}, {"digest", sha256_of(bytes)}, {"size", bytes.size()}};
}

// A manifest of artifact type `artifact_type` over `layers` (descriptors), about `subject`.
std::string artifact_manifest(std::string_view artifact_type, const json& layers, const json& subject) {
  // A null `subject` is written out as a null member, not left out; push_artifact strips it. The
  // config is the two-byte blob "{}", which Upstream pushes before any manifest.
  return json{{"schemaVersion", 2},
              {"mediaType", kOciManifest},
              {"artifactType", artifact_type},
              {"config", descriptor_of(kEmptyConfigType, "{}")},
              {"layers", layers},
              {"subject", subject}}
      .dump();
}

json index_entry(std::string_view manifest, std::optional<std::string_view> artifact_type) {
  json entry = descriptor_of(kOciManifest, manifest);
  if (artifact_type) entry["artifactType"] = *artifact_type;
  return entry;
}

std::string index_of(const json& entries) {
  return json{{"schemaVersion", 2}, {"mediaType", kOciIndex}, {"manifests", entries}}.dump();
}

// A tag may not hold a colon, so "sha256:ab12" becomes "sha256-ab12", the form in which the OCI
// referrers fallback looks up a subject. The parameter is a copy, so the caller's digest keeps its
// colon.
std::string fallback_tag(std::string digest) {
  std::ranges::replace(digest, ':', '-');
  return digest;
}

// The upstream registry, shared by the suite. "signed" holds three subjects:
// `signed_subject` with a fallback index over notary signatures (one
// envelope, one with two layers, one with none) and another artifact;
// `unsigned_subject` with no fallback tag; `plain_tag_subject` whose fallback
// tag names a plain manifest.
class Upstream {
 public:
  // Built on the first call. If the constructor throws, the static stays unset and the next call
  // tries again.
  static Upstream& get() {
    static Upstream upstream;
    return upstream;
  }

  PrivateRegistry& registry() { return *registry_; }
  std::string signed_subject;
  std::string unsigned_subject;
  std::string plain_tag_subject;
  Signatures envelopes;  // what signed_subject's signatures hold

 private:
  Upstream() {
    auto started = PrivateRegistry::start();
    if (!started) throw std::runtime_error(started.error().to_string());
    registry_ = std::move(*started);
    must(registry_->push_blob(kRepository, "{}"));
    const std::string subject = push_artifact("application/example.subject", "subject", json::array(), nullptr);
    signed_subject = sha256_of(subject);
    const json subject_descriptor = descriptor_of(kOciManifest, subject);

    // The bytes 0xff 0xfe cannot start valid UTF-8, so this envelope only comes back whole if it
    // is handled as raw bytes and not as text.
    const std::string first = "\xff\xfe envelope one, not UTF-8";
    const std::string second = "envelope two";
    must(registry_->push_blob(kRepository, first));
    must(registry_->push_blob(kRepository, second));
    must(registry_->push_blob(kRepository, "ignored second layer"));
    must(registry_->push_blob(kRepository, "an sbom"));
    const auto one = push_artifact(registry::kNotarySignatureType, "s1",
                                   json::array({descriptor_of(kEnvelopeType, first)}), subject_descriptor);
    const auto sbom = push_artifact("application/example.sbom", "sbom",
                                    json::array({descriptor_of("text/plain", "an sbom")}), subject_descriptor);
    const auto two = push_artifact(
        registry::kNotarySignatureType, "s2",
        json::array({descriptor_of(kEnvelopeType, second), descriptor_of(kEnvelopeType, "ignored second layer")}),
        subject_descriptor);
    // No layers: this signature adds no envelope, and must not make the whole fetch fail.
    const auto none = push_artifact(registry::kNotarySignatureType, "s3", json::array(), subject_descriptor);
    // The artifact of the other type stands between the signatures, so skipping it must not end
    // the walk. The expected envelopes follow the order of this index: `first`, then `second`.
    const auto index = index_of(json::array({index_entry(one, registry::kNotarySignatureType),
                                             index_entry(sbom, "application/example.sbom"),
                                             index_entry(two, registry::kNotarySignatureType),
                                             index_entry(none, registry::kNotarySignatureType)}));
    must(registry_->push_manifest(kRepository, fallback_tag(signed_subject), kOciIndex, index));
    envelopes = {first, second};

    unsigned_subject = sha256_of(push_artifact("application/example.lonely", "lonely", json::array(), nullptr));
    const std::string plain = push_artifact("application/example.plain", "plain", json::array(), nullptr);
    plain_tag_subject = sha256_of(plain);
    // The same bytes again, under the tag made of their own digest. The tag exists but leads to a
    // manifest that is no index, which has to count as no signatures.
    must(registry_->push_manifest(kRepository, fallback_tag(plain_tag_subject), kOciManifest, plain));
  }

  template <class T>
  static T must(platform::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }

  std::string push_artifact(std::string_view artifact_type, std::string_view tag, const json& layers,
                            const json& subject) {
    auto manifest = artifact_manifest(artifact_type, layers, subject);
    if (subject.is_null()) {
      // artifact_manifest writes the member in any case, so it is taken out by parsing and dumping
      // again. The text after this step is what is pushed and returned; callers hash it, so it
      // must not be changed later.
      auto parsed = json::parse(manifest);
      parsed.erase("subject");
      manifest = parsed.dump();
    }
    must(registry_->push_manifest(kRepository, tag, kOciManifest, manifest));
    return manifest;
  }

  std::unique_ptr<PrivateRegistry> registry_;
};

class SignatureReferrers : public ::testing::Test {
 protected:
  // The digest alone chooses the subject: no `v1` tag is pushed to the repository. One connector
  // fills both slots of Connectors, and a new one is made for each call.
  std::expected<Signatures, RegistryError> fetch(std::string host, std::string digest) {
    auto connector = std::make_shared<LoopbackConnector>(std::make_shared<Traffic>());
    return platform::testing::run(
        io, registry::fetch_signatures(fmt::format("{}/{}:v1", host, kRepository), std::move(digest), nullptr,
                                       platform::async::real_clock(),
                                       platform::http::Connectors(connector, connector)));
  }

  asio::io_context io;
  platform::testing::HostTree tree;
  int fronts = 0;
};

TEST_F(SignatureReferrers, FallsBackToTheTagOfARegistryWithoutTheApi) {
  auto& upstream = Upstream::get();
  const auto host = upstream.registry().host();
  const auto found = fetch(host, upstream.signed_subject);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, upstream.envelopes);

  // A missing fallback tag and a tag that names something other than an index both mean an empty
  // list, not an error.
  for (const auto& subject : {upstream.unsigned_subject, upstream.plain_tag_subject}) {
    const auto none = fetch(host, subject);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_TRUE(none->empty());
  }
}

// A document the front serves in place of the registry's answer.
json served(std::string body, std::string_view content_type = kOciManifest) {
  return {{"status", 200}, {"body", std::move(body)}, {"headers", {{"Content-Type", content_type}}}};
}

struct Outcome {
  std::expected<Signatures, RegistryError> result;
  std::vector<json> records;
};

TEST_F(SignatureReferrers, BoundsAndChecksWhatTheRegistryServes) {
  const std::string subject = sha256_of("the subject");
  const json subject_descriptor = descriptor_of(kOciManifest, "the subject");
  const std::string referrers = fmt::format("/v2/{}/referrers/{}", kRepository, subject);
  const std::string tag = fmt::format("/v2/{}/manifests/{}", kRepository, fallback_tag(subject));
  const auto manifest_path = [](std::string_view manifest) {
    return fmt::format("/v2/{}/manifests/{}", kRepository, sha256_of(manifest));
  };
  const auto blob_path = [](std::string_view digest) { return fmt::format("/v2/{}/blobs/{}", kRepository, digest); };

  // A signature whose one layer declares `declared` bytes of `content`'s digest.
  const auto signature = [&](std::string_view content, std::uint64_t declared) {
    // The digest stays true while the size is free to lie, which lets a row pair a declared 100
    // bytes with a body of 99 or 101.
    json layer = descriptor_of(kEnvelopeType, content);
    layer["size"] = declared;
    return artifact_manifest(registry::kNotarySignatureType, json::array({layer}), subject_descriptor);
  };
  const std::string envelope(100, 'e');
  const std::string good = signature(envelope, envelope.size());
  const std::string other_envelope(100, 'f');
  const std::string second = signature(other_envelope, other_envelope.size());
  const auto signed_index = [&](const std::vector<std::string>& manifests) {
    json entries = json::array();
    for (const auto& manifest : manifests) entries.push_back(index_entry(manifest, registry::kNotarySignatureType));
    return index_of(entries);
  };
  // The faults that serve `manifests` (each with `envelope`'s blob) through the referrers API.
  const auto serving = [&](const std::vector<std::string>& manifests) {
    // Each manifest is keyed by its own digest, so it passes the digest check unless a row
    // replaces its body.
    json faults = {{referrers, served(signed_index(manifests), kOciIndex)}};
    for (const auto& manifest : manifests) faults[manifest_path(manifest)] = served(manifest);
    faults[blob_path(sha256_of(envelope))] = served(envelope, "application/octet-stream");
    return faults;
  };

  struct Row {
    std::string name;
    json faults;
    std::function<void(const Outcome&)> check;
  };
  // Reading error() of a result that holds a value is undefined, so success yields a word in which
  // none of the expected messages is found, and the row fails readably.
  const auto error_of = [](const Outcome& o) { return o.result ? std::string("succeeded") : o.result.error().to_string(); };
  json api_405 = serving({good});
  // The index is copied to the fallback tag before the API's path is overwritten; the other way
  // round the 405 would be copied.
  api_405[tag] = api_405[referrers];
  api_405[referrers] = {{"status", 405}};
  json short_body = serving({good});
  // The 99 bytes also have another digest, so this row pins that a wrong length is reported as
  // SizeMismatch and not as a digest failure.
  short_body[blob_path(sha256_of(envelope))] = served(std::string(99, 'e'));
  json long_body = serving({good});
  long_body[blob_path(sha256_of(envelope))] = served(std::string(101, 'e'));
  const std::string huge = signature(envelope, std::uint64_t{1} << 40);
  json huge_declared = serving({huge});
  // Twice the cap is served against a declared 2^40 = 1,099,511,627,776 bytes, so the limit has to
  // come from the client's own cap. A chunked HTTP body states no total length, so the excess
  // shows only while it is read.
  huge_declared[blob_path(sha256_of(envelope))] = served(std::string(2 * registry::kMaxSignatureEnvelopeBytes, 'e'));
  huge_declared[blob_path(sha256_of(envelope))]["chunked"] = true;
  json second_altered = serving({good, second});
  // One trailing space leaves the JSON with the same meaning but changes its digest. `good` comes
  // first and is intact, so the row also shows that one bad signature fails the whole fetch
  // instead of shortening the list.
  second_altered[manifest_path(second)] = served(second + " ");
  json bad_entry = {{referrers, served(index_of(json::array({{{"mediaType", kOciManifest},
                                                               {"digest", "sha256:../x"},
                                                               {"size", 1},
                                                               {"artifactType", registry::kNotarySignatureType}}})),
                                       kOciIndex)}};
  // Distinct signatures, all of one envelope of the envelope cap.
  const std::string big_envelope(registry::kMaxSignatureEnvelopeBytes, 'b');
  std::vector<std::string> many;
  // `<=` makes one more than the cap on entries. The annotation gives each manifest its own digest
  // while all of them name the same blob.
  for (std::size_t i = 0; i <= registry::kMaxSignatureEntries; ++i) {
    auto manifest = json::parse(signature(big_envelope, big_envelope.size()));
    manifest["annotations"] = {{"n", std::to_string(i)}};
    many.push_back(manifest.dump());
  }
  json too_many = {{referrers, served(signed_index(many), kOciIndex)}};
  // Five signatures of a full-size envelope are one more than the total allows. Taking five needs
  // kMaxSignatureEntries to be at least 4.
  const std::vector<std::string> five(many.begin(), many.begin() + 5);
  json over_total = serving(five);
  over_total[blob_path(sha256_of(big_envelope))] = served(big_envelope, "application/octet-stream");
  const std::vector<Row> rows{
      {"referrers 405: the fallback tag is used", api_405,
       [&](const Outcome& o) {
         // A failed ASSERT inside a check returns from the lambda only, so the loop goes on to the
         // next row.
         ASSERT_TRUE(o.result) << error_of(o);
         EXPECT_EQ(*o.result, Signatures{envelope});
       }},
      {"fallback 405: an error",
       {{referrers, {{"status", 404}}}, {tag, {{"status", 405}}}},
       [&](const Outcome& o) { EXPECT_THAT(error_of(o), ::testing::HasSubstr("registry returned 405")); }},
      {"declared 100, body 99", short_body,
       [&](const Outcome& o) {
         ASSERT_FALSE(o.result);
         const auto* mismatch = std::get_if<RegistryError::SizeMismatch>(&o.result.error().value);
         ASSERT_TRUE(mismatch) << error_of(o);
         EXPECT_EQ(mismatch->expected, 100u);
         EXPECT_EQ(mismatch->actual, 99u);
       }},
      {"declared 100, body 101", long_body,
       [&](const Outcome& o) { EXPECT_THAT(error_of(o), ::testing::HasSubstr("exceeded 100-byte cap")); }},
      {"declared 2^40: the envelope cap holds", huge_declared,
       [&](const Outcome& o) {
         EXPECT_THAT(error_of(o),
                     ::testing::HasSubstr(fmt::format("exceeded {}-byte cap", registry::kMaxSignatureEnvelopeBytes)));
       }},
      {"the second manifest fails its digest check", second_altered,
       [&](const Outcome& o) {
         ASSERT_FALSE(o.result);
         EXPECT_TRUE(std::holds_alternative<RegistryError::DigestMismatch>(o.result.error().value)) << error_of(o);
       }},
      {"more signatures than followed", too_many,
       [&](const Outcome& o) {
         // The refusal has the same text as the row for the collected total; the single record is
         // what shows that it came right after the index.
         EXPECT_THAT(error_of(o), ::testing::HasSubstr("exceeded 4194304-byte cap"));
         EXPECT_EQ(o.records.size(), 1u);
       }},
      {"the collected total", over_total,
       [&](const Outcome& o) {
         EXPECT_THAT(error_of(o), ::testing::HasSubstr("exceeded 4194304-byte cap"));
         // Four envelopes fill the total: the fifth blob is not asked for.
         EXPECT_EQ(std::ranges::count(o.records, blob_path(sha256_of(big_envelope)),
                                      [](const json& record) { return record["target"].get<std::string>(); }),
                   4);
       }},
      {"an entry digest with a path", bad_entry,
       [&](const Outcome& o) {
         ASSERT_FALSE(o.result);
         EXPECT_TRUE(std::holds_alternative<RegistryError::Parse>(o.result.error().value)) << error_of(o);
         // The digest holds a slash, so joined to a URL it would change the path. No request may
         // carry it: the index must be the only thing asked for.
         for (const auto& record : o.records) EXPECT_EQ(record["target"], referrers);
       }},
  };
  const auto upstream_port = Upstream::get().registry().port();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto dir = tree.paths().root() / fmt::format("front-{}", ++fronts);
    std::filesystem::create_directories(dir);
    auto front = RegistryFrontProcess::start(
        io, dir, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_port),
        json{{"faults", row.faults}}.dump());
    // The fetch is finished before front.requests() is read in the next statement, so the record
    // is complete.
    auto result = fetch(fmt::format("127.0.0.1:{}", front.front().port()), subject);
    row.check(Outcome{std::move(result), front.requests()});
  }
}

TEST_F(SignatureReferrers, ABadDigestIsRefusedBeforeAnyRequest) {
  // No registry is started at this address. A Parse error instead of a connection error shows that
  // the digest was checked before connecting.
  const auto found = fetch("127.0.0.1:1", "sha256:../x");
  ASSERT_FALSE(found);
  EXPECT_TRUE(std::holds_alternative<RegistryError::Parse>(found.error().value)) << found.error().to_string();
}

}  // namespace
}  // namespace kelvo::registry_client_tests
