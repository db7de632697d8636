#include "platform/testing/oci_archive.hpp"

#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "crypto/bindings/digest.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {

namespace fs = std::filesystem;

namespace {

std::string sha256_hex(const std::string& data) {
  namespace digest = crypto::bindings::digest;
  const auto out = digest::digest(digest::kSha256, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  std::string hex;
  for (auto byte : out.bytes()) hex += fmt::format("{:02x}", byte);
  return hex;
}

// Stores `content` as a blob of the OCI layout at `dir`: "sha256:<hex>" and its size.
std::pair<std::string, std::size_t> add_blob(const fs::path& dir, const std::string& content) {
  const std::string digest = sha256_hex(content);
  fs::create_directories(dir / "blobs/sha256");
  std::ofstream(dir / "blobs/sha256" / digest, std::ios::binary) << content;
  return {"sha256:" + digest, content.size()};
}

// Runs tar with `args`; throws when it fails.
void tar(std::vector<std::string> args) {
  args.insert(args.begin(), "tar");
  boost::asio::io_context io;
  auto done = run(io, process::output(process::Command(std::move(args))));
  if (!done || !done->status.success()) {
    throw std::runtime_error("tar: " + (done ? done->err : done.error().to_string()));
  }
}

}  // namespace

std::string tar_of(const fs::path& dir) {
  const fs::path archive = dir.string() + ".tar";
  tar({"-cf", archive.string(), "-C", dir.string(), "."});
  std::ifstream file(archive, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

fs::path write_oci_archive(const fs::path& work, std::string_view name, std::string_view tag,
                           const std::string& layer, std::string_view config) {
  const fs::path layout = work / "layout";
  fs::create_directories(layout);
  const auto [layer_digest, layer_size] = add_blob(layout, layer);
  const auto [config_digest, config_size] = add_blob(
      layout, fmt::format(R"({{"architecture":"amd64","os":"linux","config":{},)"
                          R"("rootfs":{{"type":"layers","diff_ids":["{}"]}}}})",
                          config, layer_digest));
  const auto [manifest_digest, manifest_size] = add_blob(
      layout, fmt::format(R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                          R"("config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},)"
                          R"("layers":[{{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"{}","size":{}}}]}})",
                          config_digest, config_size, layer_digest, layer_size));
  std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  std::ofstream(layout / "index.json") << fmt::format(
      R"({{"schemaVersion":2,"manifests":[{{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("digest":"{}","size":{},"annotations":{{"io.containerd.image.name":"{}",)"
      R"("org.opencontainers.image.ref.name":"{}"}}}}]}})",
      manifest_digest, manifest_size, name, tag);
  const fs::path archive = work / "image.tar";
  tar({"-cf", archive.string(), "-C", layout.string(), "oci-layout", "index.json", "blobs"});
  return archive;
}

}  // namespace kelvo::platform::testing
