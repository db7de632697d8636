// The push half of PrivateRegistry, and the manifest read that signing
// needs: requests through the program's HTTP client.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/bindings/digest.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/client.hpp"
#include "platform/testing/http_exchange.hpp"
#include "platform/testing/oci_archive.hpp"
#include "platform/testing/private_registry.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {

namespace {

// One request to the registry with its credentials; a status other than `expected` fails.
Result<HttpReply> push_request(boost::asio::io_context& io, http::Request request,
                               std::optional<std::string> authorization, unsigned expected) {
  if (authorization) request.headers.push_back({"Authorization", *authorization});
  const std::string where = fmt::format("{} {}", request.method, request.url);
  http::Client client(async::real_clock());
  auto reply = run(io, http_exchange(client, std::move(request)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != expected) {
    return std::unexpected(
        Error(fmt::format("{}: status {}, expected {}: {}", where, reply->status, expected, reply->body)));
  }
  return reply;
}

using Json = nlohmann::ordered_json;

constexpr std::string_view kNotarySignature = "application/vnd.cncf.notary.signature";

Json descriptor_of(std::string_view media_type, std::string_view bytes) {
  return {{"mediaType", media_type},
          {"digest", "sha256:" + crypto::bindings::digest::sha256_hex(bytes)},
          {"size", bytes.size()}};
}

}  // namespace

Result<std::string> PrivateRegistry::push_blob(std::string_view repository, std::string_view content) {
  auto started = push_request(io_, http::Request("POST", url(fmt::format("/v2/{}/blobs/uploads/", repository))),
                              basic_authorization(), 202);
  if (!started) return std::unexpected(std::move(started.error()));
  const auto location = http::find_header(started->headers, "Location");
  if (!location) return std::unexpected(Error("start blob upload: no Location in the answer"));
  const std::string digest = "sha256:" + crypto::bindings::digest::sha256_hex(content);
  std::string upload = location->starts_with("/") ? url(*location) : std::string(*location);
  upload += fmt::format("{}digest={}", upload.find('?') == std::string::npos ? '?' : '&', digest);
  http::Request put("PUT", std::move(upload));
  put.headers.push_back({"Content-Type", "application/octet-stream"});
  put.body = std::string(content);
  if (auto done = push_request(io_, std::move(put), basic_authorization(), 201); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return digest;
}

Result<std::string> PrivateRegistry::push_manifest(std::string_view repository, std::string_view reference,
                                                   std::string_view media_type, std::string_view manifest) {
  http::Request put("PUT", url(fmt::format("/v2/{}/manifests/{}", repository, reference)));
  put.headers.push_back({"Content-Type", std::string(media_type)});
  put.body = std::string(manifest);
  auto done = push_request(io_, std::move(put), basic_authorization(), 201);
  if (!done) return std::unexpected(std::move(done.error()));
  const auto digest = http::find_header(done->headers, "Docker-Content-Digest");
  if (!digest) return std::unexpected(Error("push manifest: no Docker-Content-Digest in the answer"));
  return std::string(*digest);
}

Result<PrivateRegistry::Manifest> PrivateRegistry::manifest(std::string_view repository, std::string_view reference) {
  http::Request get("GET", url(fmt::format("/v2/{}/manifests/{}", repository, reference)));
  get.headers.push_back(
      {"Accept", fmt::format("{}, {}, application/vnd.docker.distribution.manifest.v2+json", kOciManifest, kOciIndex)});
  auto read = push_request(io_, std::move(get), basic_authorization(), 200);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto type = http::find_header(read->headers, "Content-Type");
  const auto digest = http::find_header(read->headers, "Docker-Content-Digest");
  if (!type || !digest) return std::unexpected(Error("read manifest: no Content-Type or Docker-Content-Digest"));
  return Manifest{std::string(*type), std::string(*digest), read->body.size()};
}

Result<void> PrivateRegistry::push_signatures(std::string_view repository, const Manifest& subject,
                                              const std::vector<std::string>& envelopes) {
  constexpr std::string_view kEmptyConfig = "{}";
  if (auto pushed = push_blob(repository, kEmptyConfig); !pushed) return std::unexpected(std::move(pushed.error()));
  const Json subject_descriptor{{"mediaType", subject.media_type}, {"digest", subject.digest}, {"size", subject.size}};
  Json entries = Json::array();
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    if (auto pushed = push_blob(repository, envelopes[i]); !pushed) return std::unexpected(std::move(pushed.error()));
    const std::string manifest = Json{
        {"schemaVersion", 2},
        {"mediaType", kOciManifest},
        {"artifactType", kNotarySignature},
        {"config", descriptor_of("application/vnd.oci.empty.v1+json", kEmptyConfig)},
        {"layers", Json::array({descriptor_of("application/jose+json", envelopes[i])})},
        {"subject",
         subject_descriptor}}.dump();
    if (auto pushed = push_manifest(repository, fmt::format("sig-{}", i), kOciManifest, manifest); !pushed) {
      return std::unexpected(std::move(pushed.error()));
    }
    Json entry = descriptor_of(kOciManifest, manifest);
    entry["artifactType"] = kNotarySignature;
    entries.push_back(std::move(entry));
  }
  std::string tag = subject.digest;
  std::ranges::replace(tag, ':', '-');
  const Json index{{"schemaVersion", 2}, {"mediaType", kOciIndex}, {"manifests", std::move(entries)}};
  if (auto pushed = push_manifest(repository, tag, kOciIndex, index.dump()); !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  return {};
}

}  // namespace kelvo::platform::testing
