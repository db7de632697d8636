// The push half of PrivateRegistry: uploads through the program's HTTP client.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/bindings/digest.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/client.hpp"
#include "platform/testing/http_exchange.hpp"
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

}  // namespace kelvo::platform::testing
